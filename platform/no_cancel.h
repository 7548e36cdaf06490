// Keeps the calling thread's cancellation off for the life of the object, then restores what it was.
//
// Stand-in code that joins threads or closes descriptors inside destructors reaches cancellation
// points; a cancel acted on there would unwind through a noexcept frame and end the process.
#pragma once

#include <pthread.h>

class NoCancel {
public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel()
    {
        int ignored;
        pthread_setcancelstate(old_, &ignored);
    }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};
