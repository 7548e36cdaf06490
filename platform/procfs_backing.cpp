// The driver control files of a PC: /proc/... lives under the simulated instrument's root.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "instrument_root.h"
#include "procfs_journal.h"

// "/proc/kavoaud/x" becomes ROOT/proc/kavoaud/x; a path without the prefix is copied unchanged. On
// -1 `out` may hold a truncated path, so it must not be opened.
int procfs_path(const char* path, char* out, size_t outlen)
{
    static const char prefix[] = "/proc/";
    const size_t plen = sizeof(prefix) - 1;
    int n;
    if (std::strncmp(path, prefix, plen) == 0)
        n = std::snprintf(out, outlen, "%s/proc/%s", instrument_root(), path + plen);
    else
        n = std::snprintf(out, outlen, "%s", path);
    // snprintf returns the length it needed without the final null, so n equal to outlen already
    // means the last character was cut off.
    return (n < 0 || size_t(n) >= outlen) ? -1 : 0;
}

namespace {
std::mutex journal_mutex;
bool journal_on = false;                // guarded by journal_mutex
std::vector<procfs::Entry> journal_log; // guarded by journal_mutex
} // namespace

void procfs_note(ProcfsEvent event, const char* path, uint32_t value)
{
    // Test and append share one lock: once stopJournal() has returned, no further entry can slip
    // in.
    std::lock_guard<std::mutex> lock(journal_mutex);
    if (journal_on)
        journal_log.push_back(procfs::Entry{event, path, value});
}

namespace procfs {

void startJournal()
{
    std::lock_guard<std::mutex> lock(journal_mutex);
    journal_log.clear();
    journal_on = true;
}

void stopJournal()
{
    std::lock_guard<std::mutex> lock(journal_mutex);
    journal_on = false;
}

std::vector<Entry> journal()
{
    std::lock_guard<std::mutex> lock(journal_mutex);
    // The copy is made while the lock is held, so a caller can walk it while other threads keep
    // noting accesses.
    return journal_log;
}

} // namespace procfs
