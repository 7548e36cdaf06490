// What kind of file a mode names, as a person reads it, for messages that refuse a file that is not a
// regular one.
#pragma once

#include <sys/types.h>

// "a FIFO", "a directory", "a socket", "a device", or else "no regular file".
const char* file_kind(mode_t mode);
