// Preloaded into voxmake under test (LD_PRELOAD): a child process it forks
// hands back, in place of what it wrote to its pipe, one well-framed run that
// says it played at one step a sample and shows no port writes, as a child
// gone wrong might. The parent must not take it on trust.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

bool inChild = false;

__attribute__((constructor)) void watchForks() {
    pthread_atfork(nullptr, nullptr, [] { inChild = true; });
}

bool isPipe(int descriptor) {
    struct stat status;
    return fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode);
}

}  // namespace

extern "C" ssize_t write(int descriptor, const void* bytes, size_t count) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (!inChild || descriptor <= 2 || !isPipe(descriptor)) return real(descriptor, bytes, count);
    // ok, played, refresh period, port writes, length of the error; the clock.
    const uint64_t fields[5] = {1, 1, 0, 0, 0};
    const double clockHz = 4772727;
    uint8_t lie[sizeof fields + sizeof clockHz];
    std::memcpy(lie, fields, sizeof fields);
    std::memcpy(lie + sizeof fields, &clockHz, sizeof clockHz);
    if (real(descriptor, lie, sizeof lie) != ssize_t(sizeof lie)) return -1;
    return ssize_t(count);  // the rest "written" too
}
