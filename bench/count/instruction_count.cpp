// One counted loop of the benchmarks, run under an instruction counter: callgrind on this machine, or
// qemu-ppc with the counting plugin (bench/qemu/) for the instrument's processor. A program of its own,
// without Google Benchmark, so that the same loop builds and runs on both.
//
//   instruction_count stream service|raw OUT.json
//   instruction_count command service|baseline ts_scale|spkr_ts OUT.json
//
// OUT.json gets the number of operations counted ("ops": samples or commands) and the names of the
// classes of code that the plugin's totals are indexed by. Under the plugin this program also tells it
// where each class's code lies and which function is the bus's send, whose calls it counts apart.

#include <link.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "counted_runs.h"
#include "instruction_marks.h"

namespace {

const char* const kClassNames[countmark::kClasses] = {"other", "service", "stand-ins", "libc", "runtime", "program"};

uint32_t classOf(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const std::string name = slash ? slash + 1 : path;
    auto starts = [&](const char* prefix) { return name.compare(0, std::strlen(prefix), prefix) == 0; };
    if (name.empty())
        return countmark::kClassProgram;
    if (starts("libaudio.so"))
        return countmark::kClassService;
    if (starts("libaudio_platform.so"))
        return countmark::kClassStandIns;
    if (starts("libc.so"))
        return countmark::kClassLibc;
    if (starts("libstdc++") || starts("libgcc_s") || starts("libm.so") || starts("ld") || starts("linux-vdso"))
        return countmark::kClassRuntime;
    return countmark::kClassOther;
}

int markRanges(dl_phdr_info* info, size_t, void*)
{
    const uint32_t cls = classOf(info->dlpi_name ? info->dlpi_name : "");
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            const uintptr_t lo = uintptr_t(info->dlpi_addr + ph.p_vaddr);
            rig::countMark(countmark::kRange, lo, lo + uintptr_t(ph.p_memsz), cls);
        }
    }
    return 0;
}

// The bus object's send, as the routes call it: a virtual call, so its entry is the second slot of the
// object's virtual table (the Itanium C++ ABI, which both targets follow, lays the table out in the
// order of declaration: release, send, ...).
uintptr_t busSendEntry()
{
    Dispatcher* bus = Dispatcher::create();
    void* const* table = *reinterpret_cast<void* const* const*>(bus);
    return reinterpret_cast<uintptr_t>(table[1]);
}

int usage()
{
    std::fprintf(stderr,
                 "usage: instruction_count stream service|raw OUT.json\n"
                 "       instruction_count command service|baseline ts_scale|spkr_ts OUT.json\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    const std::string what = argv[1], who = argv[2];
    const bool service = who == "service";
    if (!service && who != "raw" && who != "baseline")
        return usage();
    std::string out;
    double ops = 0;
    try {
        dl_iterate_phdr(markRanges, nullptr);
        rig::service();
        rig::countMark(countmark::kRegion, busSendEntry());
        if (what == "stream" && argc == 4) {
            out = argv[3];
            ops = rig::countStream(service);
        } else if (what == "command" && argc == 5) {
            const std::string kind = argv[3];
            if (kind != "ts_scale" && kind != "spkr_ts")
                return usage();
            out = argv[4];
            ops =
                rig::countCommands(kind == "ts_scale" ? rig::CommandKind::TsScale : rig::CommandKind::SpkrTs, service);
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "instruction_count: %s\n", e.what());
        rig::shutdown();
        return 1;
    }
    rig::shutdown();
    FILE* f = std::fopen(out.c_str(), "w");
    if (!f) {
        std::perror(out.c_str());
        return 1;
    }
    std::fprintf(f, "{\"ops\": %.0f, \"classes\": [", ops);
    for (unsigned c = 0; c < countmark::kClasses; ++c)
        std::fprintf(f, "%s\"%s\"", c ? ", " : "", kClassNames[c]);
    std::fprintf(f, "]}\n");
    return std::fclose(f) == 0 ? 0 : 1;
}
