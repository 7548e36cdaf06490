// The audio service: the records only the service and its clients use, the two bus callbacks, the
// input and output routes, and AudioBase, whose construction brings the service up.
#pragma once

#include <linux/netlink.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "audio_export.h"
#include "audio_msgs.h"
#include "dispatcher.h"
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
    be_u16 length;      // samples per message
    uint8_t timeslot;   // 0..39
    uint8_t reserved0;
    uint8_t reserved1;
    be_u24 typecode;    // becomes the messages' Format
    be_i32 scale;       // stored in the timeslot's Scaling entry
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
    const DispatcherHdr* msg;
};

// ---------------------------------------------------------------------------------------------------
// Netlink records of the FPGA audio driver, in the host's byte order as netlink is.

// Request and reply of the channel registration protocol: the whole 16-byte datagram.
struct reg_msg {
    uint32_t len;
    uint8_t type;
    uint8_t chan;
    uint16_t resv;
    uint32_t group;
    uint32_t pid;
};
static_assert(sizeof(reg_msg) == 16 && offsetof(reg_msg, type) == 4 && offsetof(reg_msg, chan) == 5 &&
                  offsetof(reg_msg, resv) == 6 && offsetof(reg_msg, group) == 8 && offsetof(reg_msg, pid) == 12,
              "reg_msg layout");

constexpr uint8_t NL_REG_REQUEST = 2;
constexpr uint8_t NL_DEREG_REQUEST = 3;
constexpr uint8_t NL_REG_REFUSED = 5;
constexpr uint8_t NL_DEREG_REFUSED = 7;

constexpr int FPGA_FRAME_SAMPLES = 384;

// A sample frame, after the 16-byte netlink header of the driver's 1576-byte datagram.
struct KAVO_AUD_FPGA_CH {
    uint32_t hdr;
    uint32_t slot_id;
    uint32_t smplrate;
    uint32_t numsamples;
    uint32_t time[2];
    uint32_t sample[FPGA_FRAME_SAMPLES];
};
static_assert(sizeof(KAVO_AUD_FPGA_CH) == 1560 && offsetof(KAVO_AUD_FPGA_CH, slot_id) == 4 &&
                  offsetof(KAVO_AUD_FPGA_CH, numsamples) == 12 && offsetof(KAVO_AUD_FPGA_CH, time) == 16 &&
                  offsetof(KAVO_AUD_FPGA_CH, sample) == 24,
              "KAVO_AUD_FPGA_CH layout");

constexpr int NL_FRAME_BYTES = 16 + sizeof(KAVO_AUD_FPGA_CH); // 1576
constexpr int NL_REG_PROTOCOL = 24;
static_assert(sizeof(sockaddr_nl) == 12, "sockaddr_nl is 12 bytes");

class AudioBase;

// ---------------------------------------------------------------------------------------------------
// Bus callbacks

// Control callback: copies each control or route command and queues it for the command task.
class AUDIO_API audio_callback : public DispatcherCallback {
public:
    explicit audio_callback(AudioBase* base);
    ~audio_callback() override;

    AudioBase* Base;

protected:
    int callback(const DispatcherHdr* msg) override;
};

// Data callback: writes each AUD_DATA block straight to the input routes set to its channel.
class AUDIO_API auddata_callback : public DispatcherCallback {
public:
    explicit auddata_callback(AudioBase* base);
    ~auddata_callback() override;

    uint32_t bfr[8192];
    AudioBase* Base;

protected:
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
    Dispatcher* DispatchOut;
    int Size;
    int Decimate;
    int TypeCode;
    int Slot;

public:
    explicit OutputRoute(OUTPUT_ROUTE* parms);
    ~OutputRoute();

    static void* TskEntry(void* _this);
    void OutputRouteTsk();
    int RegisterNLH();
    void DeRegisterNLH(int sd);

    int sock_fd;
    reg_msg* nlh;
    // One value per timeslot, carried as MaxValue; written by the command task, read by route tasks.
    static std::atomic<int32_t> Scaling[OUTROUTE_TIMESLOTS];
    int ChannelNo;
    int Cpu_ID;
    KAVO_AUD_FPGA_CH* element;
    reg_msg* nlho;
    reg_msg regmsg;
    uint32_t mypid;
    uint8_t chan;
    uint32_t group;
};

// A group of up to five output routes that share a timeslot.
struct OutRouteNode {
    int count;
    int timeslot;
    OutputRoute* Objlist[5];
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

    int SubsysStatus;
    audio_callback* Callbck;
    DispatcherHandle* CallbID;
    auddata_callback* Callbck2;
    DispatcherHandle* CallbID2;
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
    ProcFile* SumReg[4][3];
    ProcFile* SumGain[4];
    ProcFile* FiltSrc[12];
    ProcFile* FiltCoef[12];
    const Dispatcher& Dispatch;
    MSG_Q_ID Busy;
    InputRoute* InRoute[4];
    OutRouteNode O_nodes[4];

    // Applies one command on the caller's thread: the command task's work for each message it takes
    // from its queue, open to fuzz targets that apply commands without the queue's hand-over.
    void Apply(const AUDIO_GENERIC_MSG* cmd);

private:
    void DrainQueue();

    // Posted by the command task once its start-up (codec, input routes, registrations) is done, so
    // that tear-down never races a registration still being made.
    sem_t StartupDone;
};
