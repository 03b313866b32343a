// Single-threaded stand-ins for the few pthread calls QuickJS makes, for its wasm32-wasi build in the
// js-native benchmark: wasi-libc (without threads) has no pthread.h. One thread runs a module, so a mutex has
// nothing to exclude, and a wait could never be woken: it fails at once (Atomics.wait, which the benchmark
// never calls).
#pragma once
#include <errno.h>
#include <time.h>

typedef int pthread_mutex_t;
typedef int pthread_cond_t;
#define PTHREAD_MUTEX_INITIALIZER 0

static inline int pthread_mutex_lock(pthread_mutex_t* m) {
    (void)m;
    return 0;
}
static inline int pthread_mutex_unlock(pthread_mutex_t* m) {
    (void)m;
    return 0;
}
static inline int pthread_cond_init(pthread_cond_t* c, const void* attr) {
    (void)c;
    (void)attr;
    return 0;
}
static inline int pthread_cond_destroy(pthread_cond_t* c) {
    (void)c;
    return 0;
}
static inline int pthread_cond_signal(pthread_cond_t* c) {
    (void)c;
    return 0;
}
static inline int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    (void)c;
    (void)m;
    return EINVAL;
}
static inline int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
    (void)c;
    (void)m;
    (void)t;
    return EINVAL;
}
