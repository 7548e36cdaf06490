// Accessor for one driver control file: one register of the codec or the FPGA audio matrix.
#pragma once

#include <cstdint>
#include <cstdio>

#include "audio_export.h"

class AUDIO_API ProcFile {
public:
    // Opens `filenm` with the stdio mode `md` ("r+" for a register, "rb+" for a block of words).
    // A file that cannot be opened leaves an accessor whose reads give 0 and whose writes do nothing.
    ProcFile(const char* filenm, const char* md);
    ~ProcFile();

    ProcFile(const ProcFile&) = delete;
    ProcFile& operator=(const ProcFile&) = delete;

    // The register's current value, as the driver holds it now.
    uint32_t read();
    // Sets the whole register to `value`.
    int32_t write(unsigned int value);
    // Writes `count` 32-bit words from `block` in one transfer.
    int32_t write(uint32_t* block, unsigned int count);

    char filenm[256];
    char md[10];
    FILE* fptr;
};
