// Where the driver control files live on this host.
//
// On the instrument a control file is its /proc path. On a PC the platform maps /proc/ to the register
// bank of the simulated instrument, and can keep a journal of accesses for tests that check orders.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the host path of control file `path` into `out`; 0 on success, -1 when it does not fit.
int procfs_path(const char* path, char* out, size_t outlen);

enum ProcfsEvent { PROCFS_OPEN, PROCFS_WRITE, PROCFS_WRITE_BLOCK, PROCFS_CLOSE };
// Notes one access of control file `path` (as the service names it).
void procfs_note(ProcfsEvent event, const char* path, uint32_t value);
