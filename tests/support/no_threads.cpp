// Preloaded into a program under test (LD_PRELOAD): no thread can be
// started, as where the process limit (ulimit -u) leaves no room for one.
#include <pthread.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }
