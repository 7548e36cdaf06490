#include "instrument_root.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace {
std::mutex root_mutex;
std::string root_dir; // guarded by root_mutex; empty until set or first asked
} // namespace

void instrument_set_root(const char* dir)
{
    std::lock_guard<std::mutex> lock(root_mutex);
    root_dir = dir ? dir : "";
}

const char* instrument_root()
{
    std::lock_guard<std::mutex> lock(root_mutex);
    if (root_dir.empty()) {
        const char* env = std::getenv("AUDIO_INSTRUMENT_ROOT");
        root_dir = (env && *env) ? env : "/tmp/audio-instrument";
    }
    // The string is only replaced by instrument_set_root, which callers make before anything runs.
    return root_dir.c_str();
}
