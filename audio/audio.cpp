// AudioBase: bringing the service up and down, the control callback, and the command task that applies
// every control and route command one at a time, in the order the bus delivered them.
#include "audio.h"
#include "cancel_scope.h"
#include "codec_commands.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "payload_words.h"
#include "source_name.h"

namespace {

constexpr uint32_t CONTROL_COMMAND_WORD = 0x0A000000; // AUDIO_SYSTEM, any command
// The system byte must match; of the command, the group bits of AUDIO_CTRL_MASK and AUDIO_ROUTE_MASK
// and the number within the group are free, so AUDIO_GROUP_MASK commands (AUD_DATA) never match.
constexpr uint32_t CONTROL_COMMAND_MASK = 0xFFFCFF00;
constexpr uint32_t DATA_COMMAND_WORD = 0x0A040001; // AUDIO_SYSTEM, AUD_DATA
constexpr uint32_t DATA_COMMAND_MASK = 0xFFFFFFFF;

constexpr int HEADER_WORDS = 4;
constexpr int QUEUE_ELEMENTS = 40;
constexpr int STARTUP_WAIT_S = 5; // how long construction and tear-down wait for the command task's start-up

// Timeslots 0..39 have entries of their own; any other word chooses the entry of its low five bits, so
// the store always falls inside the table.
uint32_t scaling_entry(uint32_t word) { return word < uint32_t(OUTROUTE_TIMESLOTS) ? word : (word & 0x1F); }

// Ends both bus registrations, then deletes their callbacks.
void end_registrations(AudioBase& s)
{
    if (s.CallbID)
        s.Dispatch.unsubscribe(s.CallbID);
    if (s.CallbID2)
        s.Dispatch.unsubscribe(s.CallbID2);
    s.CallbID = nullptr;
    s.CallbID2 = nullptr;
    delete s.Callbck;
    delete s.Callbck2;
    s.Callbck = nullptr;
    s.Callbck2 = nullptr;
}

// Waits until `done` holds, at most STARTUP_WAIT_S on the monotonic clock; what `done` says then. The
// condition wait is a cancellation point: callers run with cancellation disabled.
bool wait_until_started(pthread_mutex_t& lock, pthread_cond_t& signal, const bool& done)
{
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += STARTUP_WAIT_S;
    pthread_mutex_lock(&lock);
    int rc = 0;
    while (!done && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&signal, &lock, &until);
    const bool started = done;
    pthread_mutex_unlock(&lock);
    return started;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Construction and destruction

AudioBase::AudioBase()
    : AudioTskHandle(0), CodecReset("/proc/kavoac97/reset", "r+"), CodecMstrVol("/proc/kavoac97/mstr_vol", "r+"),
      CodecLoVol("/proc/kavoac97/lno_vol", "r+"), CodecMicVol("/proc/kavoac97/mic_vol", "r+"),
      CodecLiVol("/proc/kavoac97/lni_vol", "r+"), CodecPcmOut("/proc/kavoac97/pcm_vol", "r+"),
      CodecRecSel("/proc/kavoac97/rec_sel", "r+"), CodecRecGain("/proc/kavoac97/rec_gain", "r+"),
      CodecGen("/proc/kavoac97/gp", "r+"), CodecPower("/proc/kavoac97/pwr_ctrl", "r+"),
      PcSpkr("/proc/kavoac97/out_slot1", "r+"), DemodOut("/proc/kavoac97/out_slot2", "r+"),
      Dispatch(*Dispatcher::create())
{
    SubsysStatus = 1;
    Busy = 0;
    Callbck = nullptr;
    Callbck2 = nullptr;
    CallbID = nullptr;
    CallbID2 = nullptr;
    for (InputRoute*& route : InRoute)
        route = nullptr;

    char path[64];
    for (int s = 0; s < 4; ++s)
        for (int r = 0; r < 3; ++r) {
            std::snprintf(path, sizeof(path), "/proc/kavoaud/sum_s%d/reg%d", s, r);
            SumReg[s][r] = new ProcFile(path, "r+");
        }
    for (int s = 0; s < 4; ++s) {
        std::snprintf(path, sizeof(path), "/proc/kavoaud/sum_s%d/gain", s);
        SumGain[s] = new ProcFile(path, "r+");
    }
    for (int f = 0; f < 12; ++f) {
        std::snprintf(path, sizeof(path), "/proc/kavoaud/filters/f%d_slot", f);
        FiltSrc[f] = new ProcFile(path, "r+");
    }
    for (int f = 0; f < 12; ++f) {
        std::snprintf(path, sizeof(path), "/proc/kavoaud/filters/f%d_coef", f);
        FiltCoef[f] = new ProcFile(path, "rb+");
    }

    for (uint32_t s = 0; s < 4; ++s) {
        ClrSumSlot(s);
        SumGain[s]->write(0);
    }
    for (uint32_t f = 0; f < 12; ++f)
        SetFilterSrc(f, -1);

    for (OutRouteNode& node : O_nodes) {
        node.count = 0;
        node.timeslot = -1;
        for (OutputRoute*& route : node.Objlist)
            route = nullptr;
    }
    // The table is the class's, but each service starts with its own: all 0, before its first route.
    for (std::atomic<int32_t>& entry : OutputRoute::Scaling)
        entry.store(0, std::memory_order_relaxed);

    char qname[64];
    std::snprintf(qname, sizeof(qname), "%s %d", SOURCE_FILE_NAME, __LINE__ + 1);
    Busy = msgQCreate_named(qname, QUEUE_ELEMENTS, sizeof(EngPacket));

    // The waits for start-up below run on the monotonic clock: the controller's clock may be set during
    // boot (sem_timedwait knows only the wall clock; sem_clockwait needs a newer C library).
    pthread_mutex_init(&StartupLock, nullptr);
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&StartupSignal, &monotonic);
    pthread_condattr_destroy(&monotonic);
    StartupDone = false;
    AudioTskID = pthread_create(&AudioTskHandle, nullptr, TskEntry, this);
    if (AudioTskID != 0)
        AudioTskHandle = 0;

    // The host has no other way to know when the service listens, and a command sent before the
    // registrations exist is lost: return once the command task has made them (whatever the bus
    // answered), but never wait for ever on a bus that does not answer.
    if (AudioTskHandle != 0) {
        NoCancel noCancel;
        wait_until_started(StartupLock, StartupSignal, StartupDone);
    }
}

AudioBase::~AudioBase()
{
    // Joining and the route tear-down below wait; none of that may be cut short by a cancellation of
    // the owner's thread inside a destructor.
    NoCancel noCancel;

    // A registration still being made would outlive the unsubscribes below: wait for start-up, but not
    // for ever on a bus that does not answer.
    const bool started = AudioTskHandle == 0 || wait_until_started(StartupLock, StartupSignal, StartupDone);
    if (started) {
        end_registrations(*this);
    } else {
        // Start-up waits in the bus. The control registration, if made, is ended now; the one being
        // made and its callback stay for after the join.
        pthread_mutex_lock(&StartupLock);
        DispatcherHandle* control = CallbID;
        CallbID = nullptr;
        pthread_mutex_unlock(&StartupLock);
        if (control) {
            Dispatch.unsubscribe(control);
            delete Callbck;
            Callbck = nullptr;
        }
    }

    if (AudioTskHandle != 0) {
        pthread_cancel(AudioTskHandle);
        pthread_join(AudioTskHandle, nullptr);
        AudioTskHandle = 0;
    }
    // A start-up still under way ends at the join: the task stops at its first wait after it (a bus call
    // is not cut short, since a registration half made could outlive its callback). What it registered
    // by then is undone now, before the callbacks go.
    if (!started)
        end_registrations(*this);

    // No route task may outlive the service; the command task, their only other user, has ended.
    OutRouteClr();
    DrainQueue();

    for (int s = 0; s < 4; ++s) {
        for (int r = 0; r < 3; ++r)
            delete SumReg[s][r];
        delete SumGain[s];
    }
    for (uint32_t f = 0; f < 12; ++f) {
        SetFilterSrc(f, -1);
        delete FiltSrc[f];
        delete FiltCoef[f];
    }
    for (InputRoute*& route : InRoute) {
        delete route;
        route = nullptr;
    }
    if (Busy != 0)
        msgQDelete(Busy);
    pthread_cond_destroy(&StartupSignal);
    pthread_mutex_destroy(&StartupLock);
    // The embedded control files close now, in reverse member order.
}

// Commands still queued when the service goes down are never applied; their copies are freed.
void AudioBase::DrainQueue()
{
    if (Busy == 0)
        return;
    EngPacket packet;
    while (msgQReceive(Busy, &packet, NO_WAIT) != ERROR)
        std::free(const_cast<DispatcherHdr*>(packet.msg));
}

// ---------------------------------------------------------------------------------------------------
// Queue wrappers

int AudioBase::msgQSend(unsigned int queue, EngPacket* packet, int timeout)
{
    return ::msgQSend(queue, reinterpret_cast<const char*>(packet), sizeof(EngPacket), timeout);
}

int AudioBase::msgQReceive(unsigned int queue, EngPacket* packet, int timeout)
{
    return ::msgQReceive(queue, reinterpret_cast<char*>(packet), sizeof(EngPacket), timeout);
}

// ---------------------------------------------------------------------------------------------------
// The command task

void* AudioBase::TskEntry(void* _this)
{
    static_cast<AudioBase*>(_this)->AudioTsk();
    return nullptr;
}

void AudioBase::AudioTsk()
{
    // Applying a command may destroy routes (joins, driver exchanges inside destructors): the task is
    // cancellable only while it waits for the next command.
    NoCancel noCancel;

    InitCODEC();
    for (int n = 0; n < 4; ++n)
        InRoute[n] = new InputRoute(n, n);

    // Each registration is published under StartupLock as it is made: a tear-down that stops waiting
    // for a bus that does not answer ends what is there and leaves the rest to after the join.
    Callbck = new audio_callback(this);
    DispatcherHandle* control = Dispatch.subscribe(DispatcherCmd::fromWord(CONTROL_COMMAND_WORD),
                                                   DispatcherCmd::fromWord(CONTROL_COMMAND_MASK), Callbck);
    pthread_mutex_lock(&StartupLock);
    CallbID = control;
    pthread_mutex_unlock(&StartupLock);
    Callbck2 = new auddata_callback(this);
    DispatcherHandle* data = Dispatch.subscribe(DispatcherCmd::fromWord(DATA_COMMAND_WORD),
                                                DispatcherCmd::fromWord(DATA_COMMAND_MASK), Callbck2);
    pthread_mutex_lock(&StartupLock);
    CallbID2 = data;
    if (CallbID2 == nullptr || CallbID == nullptr)
        SubsysStatus = 0;
    StartupDone = true;
    pthread_cond_broadcast(&StartupSignal);
    pthread_mutex_unlock(&StartupLock);

    for (;;) {
        EngPacket packet{nullptr};
        // A tear-down asked for while a command was applied wins over the queue.
        int got = cancellable_wait([&] { return msgQReceive(Busy, &packet, WAIT_FOREVER); });
        if (got == ERROR || packet.msg == nullptr) {
            // No usable queue: wait for tear-down without spinning the processor.
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            cancellable_wait([] { pthread_testcancel(); });
            continue;
        }
        Apply(reinterpret_cast<const AUDIO_GENERIC_MSG*>(packet.msg));
        std::free(const_cast<DispatcherHdr*>(packet.msg));
    }
}

void AudioBase::Apply(const AUDIO_GENERIC_MSG* m)
{
    const uint32_t code = m->msg.cmd.cmd;
    if (int(m->msg.length) < HEADER_WORDS + payload_words_read(code))
        return;
    auto p = [m](int k) { return uint32_t(m->Payload[k]); };

    switch (code) {
    case AUD_SPKR_STATE:
    case AUD_SQUELCH_STATE:
    case AUD_SPKR_VOL:
    case AUD_DEMOD_STATE:
    case AUD_DEMOD_LEV:
    case AUD_TS10_GAIN:
    case AUD_TS11_GAIN:
    case AUD_MIC_20DB:
    case AUD_SPKR_TS:
    case AUD_DEMOD_TS:
    case AUD_TS10_INPUT:
    case AUD_TS11_INPUT:
        SetCodecRegister(*this, code, p(0));
        break;
    case AUD_CODEC_INIT:
        InitCODEC();
        break;
    case AUD_SPKR_GAIN:
        AddGain(AUD_SPKR_GAIN, int32_t(p(0)));
        break;
    case AUD_DEMOD_GAIN:
        AddGain(AUD_DEMOD_GAIN, int32_t(p(0)));
        break;
    case AUD_FILTER_LOAD: {
        // The driver takes the words as values; the message carries them as big-endian images.
        uint32_t coeffs[COEFF_SLOTS];
        for (int k = 0; k < COEFF_SLOTS; ++k)
            coeffs[k] = p(1 + k);
        Load_filter(p(0), coeffs);
        break;
    }
    case AUD_TS_SCALE:
        OutputRoute::Scaling[scaling_entry(p(0))].store(int32_t(p(1)), std::memory_order_relaxed);
        break;
    case AUD_TDM_REPORT:
        Report();
        break;
    case AUD_FILTER_SRC:
        SetFilterSrc(p(0), int32_t(p(1)));
        break;
    case AUD_INPUT_ROUTE: {
        const INPUT_ROUTE* route = reinterpret_cast<const INPUT_ROUTE*>(&m->Payload[0]);
        InRouteCmd(route->channel, route->enable, route->timeslot);
        break;
    }
    case AUD_OUTPUT_ROUTE:
        OutRouteCmd(reinterpret_cast<OUTPUT_ROUTE*>(const_cast<be_u32*>(&m->Payload[0])));
        break;
    case AUD_CLEAR_ROUTE:
        OutRouteClr();
        InRouteClr();
        break;
    case AUD_SUMSLOT_ADD:
        AddSumSlot(p(0), p(1));
        break;
    case AUD_SUMSLOT_CLR:
        ClrSumSlot(p(0));
        break;
    case AUD_SUMSLOT_GAIN:
        SetSumGain(p(0), p(1));
        break;
    case AUD_HOST_SPKR:
        PCtoSpeaker(int32_t(p(0)));
        break;
    case AUD_HOST_DEMOD:
        PCtoDemod(int32_t(p(0)));
        break;
    default:
        break; // declared for clients but not handled here, or no command at all
    }
}

// ---------------------------------------------------------------------------------------------------
// The control callback, on the bus's delivery thread

audio_callback::audio_callback(AudioBase* base) : Base(base) {}

audio_callback::~audio_callback() {}

int audio_callback::callback(const DispatcherHdr* msg)
{
    // Audio blocks belong to the data callback and are never queued. A message shorter than its own
    // header carries no command.
    const size_t words = msg->length;
    if (msg->cmd.cmd != AUD_DATA && words >= size_t(HEADER_WORDS)) {
        const size_t size = words * 4;
        void* copy = std::malloc(size);
        if (copy) {
            std::memcpy(copy, msg, size);
            EngPacket packet{static_cast<const DispatcherHdr*>(copy)};
            if (Base->msgQSend(Base->Busy, &packet, WAIT_FOREVER) != OK)
                std::free(copy);
        }
    }
    Dispatcher::instance(msg)->release(msg);
    return 1;
}
