// Preloaded into a program under test (LD_PRELOAD): a file system without
// permissions, as FAT under FUSE is, where every chmod fails with ENOSYS.
#include <sys/stat.h>

#include <cerrno>

extern "C" int fchmod(int, mode_t) {
    errno = ENOSYS;
    return -1;
}

extern "C" int chmod(const char*, mode_t) {
    errno = ENOSYS;
    return -1;
}

extern "C" int fchmodat(int, const char*, mode_t, int) {
    errno = ENOSYS;
    return -1;
}
