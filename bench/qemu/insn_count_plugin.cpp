// An instruction counter for qemu's user-mode emulator (a TCG plugin): counts the guest instructions that
// a program marks for counting (count_marks.h), per class of code and apart inside one marked function,
// and writes the totals as JSON when the program exits.
//
//   qemu-ppc -plugin ./libinsn_count.so,out=counts.json -L /usr/powerpc-linux-gnu ./program
//
// Counts are exact and repeatable: each translated block adds its instruction count when it runs, on the
// thread (virtual CPU) that runs it, to that thread's own totals, so no two threads share a counter.
// Only 32-bit PowerPC guests are supported: telling calls from other branches reads their encoding.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "count_marks.h"
#include "qemu_plugin_api.h"

extern "C" {
__attribute__((visibility("default"))) extern const int qemu_plugin_version;
__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                                               char** argv);
}

const int qemu_plugin_version = 1;

namespace {

using countmark::kClasses;

constexpr unsigned kMaxThreads = 1024;
constexpr int kGetppidPpc = 64;

struct Range {
    uint64_t lo, hi;
    uint32_t cls;
};

// One translated block, as its exec callback sees it.
struct Block {
    uint64_t vaddr;
    uint64_t returnsTo; // where a call that ends the block returns; 0 when it ends otherwise
    uint32_t insns;
    uint32_t cls;
    unsigned generation; // of the ranges `cls` was looked up in
};

// One virtual CPU (a guest thread); written by that thread alone.
struct Thread {
    bool excluded = false;
    bool inRegion = false;
    uint64_t regionEnd = 0;
    uint64_t lastReturn = 0;
    std::atomic<uint64_t> outside[kClasses] = {};
    std::atomic<uint64_t> inside[kClasses] = {};
};

Thread g_threads[kMaxThreads];
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_regionEntry{0};
std::atomic<uint64_t> g_lostThreads{0};
pthread_mutex_t g_rangesLock = PTHREAD_MUTEX_INITIALIZER;
std::vector<Range> g_ranges;
std::atomic<unsigned> g_generation{0};
std::string g_out;

uint32_t classOf(uint64_t vaddr)
{
    for (const Range& r : g_ranges)
        if (vaddr >= r.lo && vaddr < r.hi)
            return r.cls;
    return countmark::kClassOther;
}

void lookUp(Block& b)
{
    pthread_mutex_lock(&g_rangesLock);
    b.cls = classOf(b.vaddr);
    b.generation = g_generation.load();
    pthread_mutex_unlock(&g_rangesLock);
}

// A branch that sets the link register: bl, bcl, bclrl, bcctrl. The word is big-endian in the guest.
bool setsLink(const qemu_plugin_insn* insn)
{
    if (qemu_plugin_insn_size(insn) != 4)
        return false;
    const auto* p = static_cast<const uint8_t*>(qemu_plugin_insn_data(insn));
    const uint32_t w = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    if ((w & 1) == 0)
        return false;
    const uint32_t opcode = w >> 26;
    const uint32_t xo = (w >> 1) & 0x3FF;
    return opcode == 18 || opcode == 16 || (opcode == 19 && (xo == 16 || xo == 528));
}

void add(std::atomic<uint64_t>& counter, uint64_t n)
{
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void onExec(unsigned vcpu, void* userdata)
{
    Block& b = *static_cast<Block*>(userdata);
    if (vcpu >= kMaxThreads) {
        g_lostThreads.store(vcpu);
        return;
    }
    Thread& t = g_threads[vcpu];
    // A call of the marked function runs from its entry until the block its caller resumes at.
    if (t.inRegion) {
        if (b.vaddr == t.regionEnd)
            t.inRegion = false;
    } else if (b.vaddr == g_regionEntry.load(std::memory_order_relaxed) && b.vaddr != 0) {
        t.inRegion = true;
        t.regionEnd = t.lastReturn;
    }
    if (b.returnsTo)
        t.lastReturn = b.returnsTo;
    if (!g_counting.load(std::memory_order_relaxed) || t.excluded)
        return;
    if (b.generation != g_generation.load(std::memory_order_relaxed))
        lookUp(b);
    add(t.inRegion ? t.inside[b.cls] : t.outside[b.cls], b.insns);
}

void onTranslate(qemu_plugin_id_t, qemu_plugin_tb* tb)
{
    const size_t n = qemu_plugin_tb_n_insns(tb);
    if (n == 0)
        return;
    // Lives as long as the translation may run: to the end of the process.
    auto* b = new Block();
    b->vaddr = qemu_plugin_tb_vaddr(tb);
    b->insns = uint32_t(n);
    const qemu_plugin_insn* last = qemu_plugin_tb_get_insn(tb, n - 1);
    if (setsLink(last))
        b->returnsTo = qemu_plugin_insn_vaddr(last) + 4;
    lookUp(*b);
    qemu_plugin_register_vcpu_tb_exec_cb(tb, onExec, QEMU_PLUGIN_CB_NO_REGS, b);
}

void onSyscall(qemu_plugin_id_t, unsigned vcpu, int64_t num, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
               uint64_t a5, uint64_t, uint64_t, uint64_t)
{
    if (num != kGetppidPpc || uint32_t(a1) != countmark::kMagic)
        return;
    switch (uint32_t(a2)) {
    case countmark::kStart:
        g_counting.store(true);
        break;
    case countmark::kStop:
        g_counting.store(false);
        break;
    case countmark::kToggle:
        if (vcpu < kMaxThreads)
            g_threads[vcpu].excluded = !g_threads[vcpu].excluded;
        break;
    case countmark::kRange:
        if (uint32_t(a5) < kClasses) {
            pthread_mutex_lock(&g_rangesLock);
            g_ranges.push_back(Range{uint32_t(a3), uint32_t(a4), uint32_t(a5)});
            g_generation.fetch_add(1);
            pthread_mutex_unlock(&g_rangesLock);
        }
        break;
    case countmark::kRegion:
        g_regionEntry.store(uint32_t(a3));
        break;
    }
}

std::string list(std::atomic<uint64_t> (Thread::*which)[kClasses])
{
    std::string s = "[";
    for (unsigned c = 0; c < kClasses; ++c) {
        uint64_t sum = 0;
        for (const Thread& t : g_threads)
            sum += (t.*which)[c].load(std::memory_order_relaxed);
        s += (c ? ", " : "") + std::to_string(sum);
    }
    return s + "]";
}

void onExit(qemu_plugin_id_t, void*)
{
    const std::string json = "{\"outside\": " + list(&Thread::outside) + ", \"inside\": " + list(&Thread::inside) +
        ", \"threads_not_counted\": " + std::to_string(g_lostThreads.load()) + "}\n";
    if (g_out.empty()) {
        std::fputs(json.c_str(), stderr);
        return;
    }
    FILE* f = std::fopen(g_out.c_str(), "w");
    if (!f) {
        qemu_plugin_outs(("insn_count: cannot write " + g_out + "\n").c_str());
        return;
    }
    std::fputs(json.c_str(), f);
    std::fclose(f);
}

} // namespace

int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv)
{
    if (info->system_emulation || std::strcmp(info->target_name, "ppc") != 0) {
        qemu_plugin_outs("insn_count: only the user-mode emulator of 32-bit PowerPC (qemu-ppc) is supported\n");
        return -1;
    }
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "out=", 4) == 0) {
            g_out = argv[i] + 4;
        } else {
            qemu_plugin_outs((std::string("insn_count: unknown argument ") + argv[i] + "\n").c_str());
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, onTranslate);
    qemu_plugin_register_vcpu_syscall_cb(id, onSyscall);
    qemu_plugin_register_atexit_cb(id, onExit, nullptr);
    return 0;
}
