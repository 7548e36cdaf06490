/*
 * Tests the file type bits of a mode one after another and returns a string literal, which callers
 * must not free.
 */
#include "file_kind.h"

#include <sys/stat.h>

const char* file_kind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    // Regular files and symbolic links end here too, so the phrase fits only once a regular file
    // is ruled out.
    return "no regular file";
}
