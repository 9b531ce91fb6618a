// Preloaded into a program under test (LD_PRELOAD): operator new and calloc
// (the simulated PC's zeroed memory) fail, as on a host out of memory, for
// every request of FAILING_NEW_FROM bytes or more.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

size_t failingFrom() {
    static const size_t from = [] {
        const char* value = std::getenv("FAILING_NEW_FROM");
        return value != nullptr ? size_t(std::strtoull(value, nullptr, 10)) : SIZE_MAX;
    }();
    return from;
}

}  // namespace

// glibc's own, behind the name this one takes.
extern "C" void* __libc_calloc(size_t count, size_t size);

extern "C" void* calloc(size_t count, size_t size) {
    if (size != 0 && count >= failingFrom() / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

void* operator new(size_t size) {
    if (size >= failingFrom()) throw std::bad_alloc();
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
