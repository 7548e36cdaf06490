// How a program run under qemu-ppc with the instruction counter (insn_count_plugin.cpp) tells it what to
// count. A mark is a getppid system call with extra arguments: harmless anywhere (getppid reads none of
// them, also natively and under valgrind), seen by the plugin's system-call hook with all of them.
//
//   kStart, kStop   counting on and off, for every thread
//   kToggle         the calling thread's own counting off, or on again (a thread that only drives the
//                   counted loop: plays the driver, waits)
//   kRange          code in [lo, hi) belongs to class `cls` (kClass*)
//   kRegion         a function whose calls are counted apart, callees included: the bus's send, so that
//                   the service's own cost can be told from the bus's
#pragma once

#include <stdint.h>

namespace countmark {

constexpr uint32_t kMagic = 0x51434E54; // "QCNT"

enum Op : uint32_t { kStart = 1, kStop = 2, kToggle = 3, kRange = 4, kRegion = 5 };

// Where counted code lives; the counter keeps one total per class.
enum Class : uint32_t {
    kClassOther = 0,
    kClassService = 1,  // libaudio.so
    kClassStandIns = 2, // libaudio_platform.so: the bus, the queue service, the netlink transport
    kClassLibc = 3,
    kClassRuntime = 4, // the C++ runtime, libgcc, libm, the dynamic loader
    kClassProgram = 5, // the counting program itself, with the simulated instrument linked in
    kClasses = 6,
};

} // namespace countmark
