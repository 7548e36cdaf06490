// The audio service: the records only the service and its clients use, the two bus callbacks, the
// input and output routes, and AudioBase, whose construction brings the service up.
#pragma once

#include <linux/netlink.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "audio_export.h"
#include "audio_msgs.h"
#include "dispatcher.h"
#include "fpga_netlink.h"
#include "msgQLib.h"
#include "procfile.h"

// ---------------------------------------------------------------------------------------------------
// Bus records

// Payload of AUD_INPUT_ROUTE: one word, bytes 16-19 of the message.
struct INPUT_ROUTE {
    uint8_t reserved0;
    uint8_t timeslot; // the input route to set, 0..3
    uint8_t enable;   // 0 takes `channel` off the route, anything else gives it to the route
    uint8_t channel;
};
static_assert(sizeof(INPUT_ROUTE) == 4, "INPUT_ROUTE is one word");

// Payload of AUD_OUTPUT_ROUTE: four words, bytes 16-31 of the message.
struct OUTPUT_ROUTE {
    uint8_t cpuID;      // processor the route's messages go to
    uint8_t decimation; // one packet sent for every `decimation` full ones
    uint8_t enable;     // 0 removes routes, anything else adds one
    uint8_t channel;
    be_u16 length;    // samples per message
    uint8_t timeslot; // 0..39
    uint8_t reserved0;
    uint8_t reserved1;
    be_u24 typecode; // becomes the messages' Format
    be_i32 scale;    // stored in the timeslot's Scaling entry
};
static_assert(sizeof(OUTPUT_ROUTE) == 16, "OUTPUT_ROUTE is 16 bytes");
static_assert(offsetof(OUTPUT_ROUTE, cpuID) == 0 && offsetof(OUTPUT_ROUTE, decimation) == 1 &&
                  offsetof(OUTPUT_ROUTE, enable) == 2 && offsetof(OUTPUT_ROUTE, channel) == 3 &&
                  offsetof(OUTPUT_ROUTE, length) == 4 && offsetof(OUTPUT_ROUTE, timeslot) == 6 &&
                  offsetof(OUTPUT_ROUTE, reserved0) == 7 && offsetof(OUTPUT_ROUTE, reserved1) == 8 &&
                  offsetof(OUTPUT_ROUTE, typecode) == 9 && offsetof(OUTPUT_ROUTE, scale) == 12,
              "OUTPUT_ROUTE layout");

constexpr int AUDIO_MAX_SAMPLES = 5000;
constexpr int AUDIO_DATA_HDR_WORDS = 9; // header and audio block, in 32-bit words

// An AUD_DATA message. Only the first `Header.length` words are meaningful; the rest is room.
struct PPC_AUDIO_DATA_MSG {
    DispatcherHdr Header;
    AUDIO_DATA Audio;
    be_u32 Payload[AUDIO_MAX_SAMPLES]; // samples, one word each, oldest first
};
static_assert(sizeof(PPC_AUDIO_DATA_MSG) == 20036, "PPC_AUDIO_DATA_MSG is 20036 bytes");
static_assert(offsetof(PPC_AUDIO_DATA_MSG, Audio) == 16 && offsetof(PPC_AUDIO_DATA_MSG, Payload) == 36,
              "PPC_AUDIO_DATA_MSG layout");

// Any command: payload word k lies at byte 16 + 4k.
struct AUDIO_GENERIC_MSG {
    DispatcherHdr msg;
    be_u32 Payload[AUDIO_MAX_SAMPLES];
};
static_assert(sizeof(AUDIO_GENERIC_MSG) == 20016, "AUDIO_GENERIC_MSG is 20016 bytes");
static_assert(offsetof(AUDIO_GENERIC_MSG, Payload) == 16, "AUDIO_GENERIC_MSG layout");

constexpr int COEFF_SLOTS = 35; // coefficient words of one filter

struct GENERIC_MSG {
    DispatcherHdr Header;
    be_u32 Payload[COEFF_SLOTS];
};
static_assert(sizeof(GENERIC_MSG) == 156 && offsetof(GENERIC_MSG, Payload) == 16, "GENERIC_MSG layout");

// Element of the command queue: a pointer to a heap copy of a received message. The queue carries the
// pointer itself, never the message.
struct EngPacket {
    const DispatcherHdr* msg; // owns: a malloc'ed copy, the queue's while it waits, then the command task's to free
};

class AudioBase;

// ---------------------------------------------------------------------------------------------------
// Bus callbacks

// Control callback: copies each control or route command and queues it for the command task.
class AUDIO_API audio_callback : public DispatcherCallback {
public:
    explicit audio_callback(AudioBase* base);
    ~audio_callback() override;

    AudioBase* Base; // borrows: the service it feeds, which owns this callback and outlives it

protected:
    // `msg` is bus-owned: copied, queued, and handed back with release() before the call returns.
    int callback(const DispatcherHdr* msg) override;
};

// Data callback: writes each AUD_DATA block straight to the input routes set to its channel.
class AUDIO_API auddata_callback : public DispatcherCallback {
public:
    explicit auddata_callback(AudioBase* base);
    ~auddata_callback() override;

    uint32_t bfr[8192];
    AudioBase* Base; // borrows: the service that owns the routes and this callback, and outlives it

protected:
    // `msg` is bus-owned: its samples go straight to the sockets, then it is handed back with release().
    int callback(const DispatcherHdr* msg) override;
};

// ---------------------------------------------------------------------------------------------------
// Input route: bus channel to the FPGA audio driver, one netlink protocol per route.

extern AUDIO_API const uint32_t NETLINK_PORT[4];

constexpr int INROUTE_MAX_SAMPLES = 8192; // a datagram carries at most this many samples

class AUDIO_API InputRoute {
    // Qindex and Buff are part of the route's layout but never read: blocks go out straight from the
    // delivered message.
    int Timeslot;
    [[maybe_unused]] int Qindex;
    int sockStat;
    [[maybe_unused]] uint32_t Buff[8192];

public:
    InputRoute(int tslot, int index);
    ~InputRoute();

    int SocketCreate();
    int SocketSend(uint32_t* bufftosend, int sendlen);
    int SocketDelete();

    // Written by the command task, read by the bus's delivery thread.
    std::atomic<int32_t> ChannelNo;
    int SampleSize;
    int sockDesc;
    char sendbuffer[8192];
    sockaddr_nl serveraddr;
};

// ---------------------------------------------------------------------------------------------------
// Output route: one TDM timeslot streamed to one bus client by a task of its own.

constexpr int OUTROUTE_TIMESLOTS = 40;

class AUDIO_API OutputRoute {
    pthread_t OutrouteTskHandle;
    int OutputTskID;
    PPC_AUDIO_DATA_MSG packet;
    Dispatcher* DispatchOut; // bus-owned: from Dispatcher::create(), never released by the route
    int Size;
    int Decimate;
    int TypeCode;
    int Slot;

public:
    // Builds the route and starts its task, unless the request is not Streamable: that route never
    // starts, sends nothing and holds nothing but itself.
    explicit OutputRoute(OUTPUT_ROUTE* parms);
    ~OutputRoute();

    // A request a route can stream: a timeslot of the table (0..39) and 1..AUDIO_MAX_SAMPLES samples
    // per packet. The one test of it, for the route itself and for the route table.
    static bool Streamable(const OUTPUT_ROUTE* parms)
    {
        const int length = parms->length;
        return parms->timeslot < OUTROUTE_TIMESLOTS && length >= 1 && length <= AUDIO_MAX_SAMPLES;
    }
    // The route's task runs (until the destructor has stopped it).
    bool Started() const { return OutrouteTskHandle != 0; }

    static void* TskEntry(void* _this);
    void OutputRouteTsk();
    int RegisterNLH();
    void DeRegisterNLH(int sd);

    int sock_fd;
    reg_msg* nlh; // unused, always null; part of the route's layout
    // One value per timeslot, carried as MaxValue; written by the command task, read by route tasks.
    static std::atomic<int32_t> Scaling[OUTROUTE_TIMESLOTS];
    int ChannelNo;
    int Cpu_ID;
    KAVO_AUD_FPGA_CH* element; // borrows: points into nlho, 16 bytes in; set by the task
    reg_msg* nlho;             // owns: the 1576-byte receive buffer (malloc); null when the route did not start
    reg_msg regmsg;
    uint32_t mypid;
    uint8_t chan;
    uint32_t group;
};

// A group of up to five output routes that share a timeslot.
struct OutRouteNode {
    int count;
    int timeslot;
    OutputRoute* Objlist[5]; // owns: each route (new/delete); null marks a free entry
};

// ---------------------------------------------------------------------------------------------------
// The service.

class AUDIO_API AudioBase {
public:
    AudioBase();
    ~AudioBase();

    AudioBase(const AudioBase&) = delete;
    AudioBase& operator=(const AudioBase&) = delete;

    static void* TskEntry(void* _this);
    void AudioTsk();
    int msgQSend(unsigned int queue, EngPacket* packet, int timeout);
    int msgQReceive(unsigned int queue, EngPacket* packet, int timeout);

    // Codec control.
    void InitCODEC();
    void AddGain(int code, int val);
    void PCtoSpeaker(int state);
    void PCtoDemod(int state);

    // Summing blocks and filters.
    void AddSumSlot(uint32_t sslot, uint32_t ts);
    void ClrSumSlot(uint32_t sslot);
    void SetSumGain(uint32_t sslot, uint32_t gain);
    void SetFilterSrc(uint32_t filt, int32_t src);
    void Load_filter(uint32_t filt, uint32_t* coffs);

    // Status report.
    void Report();
    void TimeslotString(char* retstr, int timeslot);

    // Input routes.
    void InRouteCmd(int chan, int enb, int ts);
    void InRouteClr();

    // Output route table.
    void OutRouteCmd(OUTPUT_ROUTE* parms);
    void OutRouteClr();
    void OutRouteAdd(OutRouteNode* node, OUTPUT_ROUTE* parms);
    void OutRouteRemove(OutRouteNode* node, int chan);
    OutRouteNode* GetNode(int ts);
    OutRouteNode* LeastUsedNode();

    // Pointer members: "owns" releases with delete, "borrows" uses for the service's lifetime without
    // releasing, "bus-owned" belongs to the bus and is never freed here.
    int SubsysStatus;
    audio_callback* Callbck;    // owns; null until the command task makes it
    DispatcherHandle* CallbID;  // bus-owned: the registration's handle, given back by unsubscribe; null if none
    auddata_callback* Callbck2; // owns; null until the command task makes it
    DispatcherHandle* CallbID2; // bus-owned, as CallbID
    int AudioTskID;
    pthread_t AudioTskHandle;
    ProcFile CodecReset;
    ProcFile CodecMstrVol;
    ProcFile CodecLoVol;
    ProcFile CodecMicVol;
    ProcFile CodecLiVol;
    ProcFile CodecPcmOut;
    ProcFile CodecRecSel;
    ProcFile CodecRecGain;
    ProcFile CodecGen;
    ProcFile CodecPower;
    ProcFile PcSpkr;
    ProcFile DemodOut;
    ProcFile* SumReg[4][3];     // owns
    ProcFile* SumGain[4];       // owns
    ProcFile* FiltSrc[12];      // owns
    ProcFile* FiltCoef[12];     // owns
    const Dispatcher& Dispatch; // bus-owned: from Dispatcher::create(), never released
    MSG_Q_ID Busy;              // owns the queue (msgQDelete); 0 while there is none
    InputRoute* InRoute[4];     // owns; null until the command task makes them
    OutRouteNode O_nodes[4];

    // Applies one command on the caller's thread: the command task's work for each message it takes
    // from its queue, open to fuzz targets that apply commands without the queue's hand-over.
    void Apply(const AUDIO_GENERIC_MSG* cmd);

private:
    void DrainQueue();

    // Set by the command task, under StartupLock with StartupSignal broadcast, once its start-up (codec,
    // input routes, registrations) is done. The constructor and tear-down wait for it, each for a bounded
    // time on the monotonic clock, so that a command sent as soon as the service exists is not lost, no
    // registration races tear-down, and a clock stepped during boot changes neither bound.
    pthread_mutex_t StartupLock;
    pthread_cond_t StartupSignal;
    bool StartupDone;
};
