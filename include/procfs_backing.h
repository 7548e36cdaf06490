// Where the driver control files live on this host.
//
// On the instrument a control file is its /proc path, and nothing keeps a journal. On a PC the platform
// maps /proc/ to the register bank of the simulated instrument, and can keep a journal of accesses for
// tests that check orders.
#pragma once

#include <cstddef>
#include <cstdint>

enum ProcfsEvent { PROCFS_OPEN, PROCFS_WRITE, PROCFS_WRITE_BLOCK, PROCFS_CLOSE };

#if defined(AUDIO_INSTRUMENT_BUILD)
#include <cstdio>
inline int procfs_path(const char* path, char* out, size_t outlen)
{
    int n = std::snprintf(out, outlen, "%s", path);
    return (n < 0 || size_t(n) >= outlen) ? -1 : 0;
}
inline void procfs_note(ProcfsEvent, const char*, uint32_t) {}
#else
// Writes the host path of control file `path` into `out`; 0 on success, -1 when it does not fit.
int procfs_path(const char* path, char* out, size_t outlen);

// Notes one access of control file `path` (as the service names it).
void procfs_note(ProcfsEvent event, const char* path, uint32_t value);
#endif
