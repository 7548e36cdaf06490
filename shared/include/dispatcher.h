// The instrument's message bus: the header in front of every message, the command word, and the bus
// object through which programs send, subscribe and hand delivered messages back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bigendian.h"
#include "cpu_id.h"
#include "sys_ids.h"

// The command word: system in bits 31..24 (byte 12 of a message), command in bits 23..0 (bytes 13-15).
struct DispatcherCmd {
    uint8_t sys;
    be_u24 cmd;

    DispatcherCmd() = default;
    constexpr DispatcherCmd(uint8_t system, uint32_t command) : sys(system), cmd(command) {}
    static DispatcherCmd fromWord(uint32_t word) { return DispatcherCmd(uint8_t(word >> 24), word & 0xFFFFFF); }
    uint32_t word() const { return uint32_t(sys) << 24 | uint32_t(cmd); }
};
static_assert(sizeof(DispatcherCmd) == 4, "DispatcherCmd is one word");

// The 16-byte header of every bus message. `src` is fixed when the header is built: a header can be
// copied, but no assignment changes its source.
struct DispatcherHdr {
    const uint8_t src;
    uint8_t dst;
    be_u16 length; // whole message, header included, in 32-bit words
    be_u32 reserved1;
    be_u32 reserved2;
    DispatcherCmd cmd;

    DispatcherHdr() : src(0), reserved1(0), reserved2(0) {}
    explicit DispatcherHdr(uint8_t source) : src(source), reserved1(0), reserved2(0) {}
    DispatcherHdr(const DispatcherHdr&) = default;
};
static_assert(sizeof(DispatcherHdr) == 16, "DispatcherHdr is 16 bytes");
static_assert(offsetof(DispatcherHdr, src) == 0, "src at byte 0");
static_assert(offsetof(DispatcherHdr, dst) == 1, "dst at byte 1");
static_assert(offsetof(DispatcherHdr, length) == 2, "length at bytes 2-3");
static_assert(offsetof(DispatcherHdr, reserved1) == 4, "reserved1 at bytes 4-7");
static_assert(offsetof(DispatcherHdr, reserved2) == 8, "reserved2 at bytes 8-11");
static_assert(offsetof(DispatcherHdr, cmd) == 12, "cmd at bytes 12-15");

// A receiver of bus messages. The bus calls `callback` on a delivery thread of its own.
class DispatcherCallback {
public:
    virtual int callback(const DispatcherHdr* msg) = 0;
    virtual ~DispatcherCallback() {}
};

// The bus's record of one registration; it belongs to the bus.
struct DispatcherHandle {
    DispatcherCallback* HCallback;
};

enum Mode { STATIC = 0, DYNAMIC = 1 };

class Dispatcher {
public:
    // The bus endpoint of the processor this program runs on. Never released.
    static Dispatcher* create();
    // The bus object to which a delivered message is handed back.
    static Dispatcher* instance(const DispatcherHdr* msg);

    // Hands a delivered message back; the receiver no longer touches it.
    virtual int release(const DispatcherHdr* msg) = 0;
    // Sends a complete message (header `length` words) to the processor in its `dst`. The bus has taken
    // what it needs when this returns, and it never waits for a slow receiver.
    virtual int send(const DispatcherHdr* msg, int flags) = 0;
    // From now on `cb` receives every message whose command word equals `command` in every bit set in
    // `mask`. Null when refused.
    virtual DispatcherHandle* subscribe(DispatcherCmd command, DispatcherCmd mask, DispatcherCallback* cb) const = 0;
    // Ends a registration: once this returns the callback is not running and is never called again.
    virtual int unsubscribe(DispatcherHandle* handle) const = 0;

    virtual ~Dispatcher() {}
};
