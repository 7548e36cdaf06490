// The journal of control-file accesses, for tests that check the order of opens, writes and closes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "procfs_backing.h"

namespace procfs {

struct Entry {
    ProcfsEvent event;
    std::string path; // as the service names it: "/proc/kavoaud/sum_s0/reg0"
    uint32_t value;   // written value (words in a block write: the first word)
};

void startJournal(); // clears the journal and starts recording
void stopJournal();
std::vector<Entry> journal();

} // namespace procfs
