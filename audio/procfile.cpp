// A control file holds one register: a number in text (what strtoul(s, 0, 0) reads), or for a block
// of words their raw 32-bit images. Every access goes back to the start of the file and flushes, so a
// read always sees what the driver holds now, including changes made outside this accessor.
#include "procfile.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "procfs_backing.h"

namespace {
void copy_bounded(char* dst, size_t size, const char* src)
{
    std::strncpy(dst, src ? src : "", size - 1);
    dst[size - 1] = '\0';
}
} // namespace

ProcFile::ProcFile(const char* filename, const char* mode) : fptr(nullptr)
{
    copy_bounded(filenm, sizeof(filenm), filename);
    copy_bounded(md, sizeof(md), mode);
    char hostpath[512];
    if (procfs_path(filenm, hostpath, sizeof(hostpath)) == 0)
        fptr = std::fopen(hostpath, md);
    procfs_note(PROCFS_OPEN, filenm, fptr != nullptr);
}

ProcFile::~ProcFile()
{
    procfs_note(PROCFS_CLOSE, filenm, 0);
    if (fptr)
        std::fclose(fptr);
}

uint32_t ProcFile::read()
{
    if (!fptr)
        return 0;
    char text[64];
    std::rewind(fptr);
    size_t n = std::fread(text, 1, sizeof(text) - 1, fptr);
    text[n] = '\0';
    std::rewind(fptr);
    return uint32_t(std::strtoul(text, nullptr, 0));
}

int32_t ProcFile::write(unsigned int value)
{
    procfs_note(PROCFS_WRITE, filenm, value);
    if (!fptr)
        return -1;
    std::rewind(fptr);
    int n = std::fprintf(fptr, "0x%x\n", value);
    std::fflush(fptr);
    // A shorter number must not leave the tail of a longer one behind.
    if (n > 0 && ftruncate(fileno(fptr), n) != 0)
        return -1;
    std::rewind(fptr);
    return n > 0 ? 0 : -1;
}

int32_t ProcFile::write(uint32_t* block, unsigned int count)
{
    procfs_note(PROCFS_WRITE_BLOCK, filenm, count ? block[0] : 0);
    if (!fptr)
        return -1;
    std::rewind(fptr);
    size_t n = std::fwrite(block, sizeof(uint32_t), count, fptr);
    std::fflush(fptr);
    std::rewind(fptr);
    return n == count ? 0 : -1;
}
