// A cancelled thread leaves the service by a forced unwind, which skips the function epilogues that
// would clear its stack's redzones under AddressSanitizer; the thread's exit then runs on that stack and
// ASan reports a false overflow. In ASan builds a cleanup handler around each cancellable wait clears
// them as the unwind begins; in every other build these macros are empty.
#pragma once

#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__)
#define AUDIO_ASAN_UNWIND 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AUDIO_ASAN_UNWIND 1
#endif
#endif

#if defined(AUDIO_ASAN_UNWIND)
#include <sanitizer/asan_interface.h>
inline void audio_clear_stack_poison(void*) { __asan_handle_no_return(); }
#define CANCEL_UNWIND_GUARD_BEGIN pthread_cleanup_push(audio_clear_stack_poison, nullptr)
#define CANCEL_UNWIND_GUARD_END pthread_cleanup_pop(0)
#else
#define CANCEL_UNWIND_GUARD_BEGIN do {
#define CANCEL_UNWIND_GUARD_END } while (0)
#endif
