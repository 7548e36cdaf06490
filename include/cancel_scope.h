// Cancellation, spelled one way in the service and in the stand-ins.
//
// Threads stop only by pthread_cancel and pthread_join, and with glibc a cancellation acted on in C++
// is a forced unwind: destructors run on its way up, and it ends the process if it meets a noexcept
// frame. So a thread is cancellable only where it waits, and nowhere else:
//
//   NoCancel            cancellation stays off for the life of the object (a command being applied, a
//                       send, a destructor that joins or closes), then the previous state comes back;
//   cancellable_wait()  the one place a thread may be cancelled: cancellation on, a pending request
//                       acted on at once, the wait itself, the previous state back.
//
// Under AddressSanitizer the forced unwind skips the epilogues that clear the dead frames' redzones, and
// the thread's exit, running on that stack, would report a false overflow. cancellable_wait clears them
// when an unwind passes through it and lets the unwind go on; in other builds that step is absent.
#pragma once

#include <cxxabi.h>
#include <pthread.h>

#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define AUDIO_ASAN_UNWIND 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AUDIO_ASAN_UNWIND 1
#endif
#endif

#if defined(AUDIO_ASAN_UNWIND)
#include <sanitizer/asan_interface.h>
#endif

class NoCancel {
public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before_); }
    ~NoCancel()
    {
        int ignored;
        pthread_setcancelstate(before_, &ignored);
    }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

private:
    int before_ = PTHREAD_CANCEL_ENABLE;
};

// Runs `wait()` as a cancellation point and returns what it returns. The wait must be one that a
// cancellation can interrupt (a blocking system call, a condition wait, pthread_testcancel in a loop).
template <typename Wait>
auto cancellable_wait(Wait&& wait) -> decltype(std::forward<Wait>(wait)())
{
    struct Restore {
        int before = PTHREAD_CANCEL_DISABLE;
        ~Restore()
        {
            int ignored;
            pthread_setcancelstate(before, &ignored);
        }
    } restore;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &restore.before);
#if defined(AUDIO_ASAN_UNWIND)
    // A guard, not a catch: the forced unwind carries no C++ object that a handler could bind to.
    struct ClearOnUnwind {
        bool returned = false;
        ~ClearOnUnwind()
        {
            if (!returned)
                __asan_handle_no_return();
        }
    } clear;
    pthread_testcancel();
    if constexpr (std::is_void<decltype(std::forward<Wait>(wait)())>::value) {
        std::forward<Wait>(wait)();
        clear.returned = true;
    } else {
        auto result = std::forward<Wait>(wait)();
        clear.returned = true;
        return result;
    }
#else
    pthread_testcancel();
    return std::forward<Wait>(wait)();
#endif
}
