// Writing the whole of a buffer to a file descriptor, as one call.
#pragma once

#include <cstddef>

// Writes all `bytes` of `data` to `fd`, again after an interruption or a short write. 0 once all is
// written; otherwise the error number (ENOSPC for a write that took nothing).
int write_all(int fd, const void* data, size_t bytes);
