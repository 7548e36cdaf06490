/*
 * Loops over write(2), moving past what each call took, until the buffer is used up or an error
 * ends it.
 */
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

int write_all(int fd, const void* data, size_t bytes)
{
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::write(fd, static_cast<const char*>(data) + done, bytes - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += size_t(n);
    }
    return 0;
}
