// Output routes: one TDM timeslot of the FPGA audio matrix streamed to one bus client.
//
// Each route runs a task of its own. The task registers the timeslot with the FPGA audio driver over a
// netlink socket, joins the multicast groups the driver grants, gathers the driver's sample frames into
// packets of `Size` samples, keeps one packet of every `Decimate`, stamps it with the time of its first
// sample and sends it to the client as an AUD_DATA message.
//
// Cancellation. The route is stopped only by the destructor's cancel and join. The task runs with
// cancellation disabled and enables it only while it waits for a datagram, so a cancel takes effect in a
// receive and nowhere else: never in the middle of a send, a printf or the bookkeeping between two
// receives. The forced unwind then leaves OutputRouteTsk through frames that own nothing (samples are
// staged in the route's own message), and everything the route owns is released by the
// destructor after the join.

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio.h"
#include "cancel_scope.h"
#include "nlsock.h"
#include "outroute_frames.h"
#include "outroute_replies.h"
#include "release_budget.h"
#include "source_name.h"

namespace {

using outroute::ClearUnwritten;
using outroute::LoseStaged;
using outroute::Staging;
using outroute::TakeFrame;

// The name the route's messages begin with: this file's name without its directory.
constexpr const char* kSourceName = SOURCE_FILE_NAME;

// Waiting time left to the releases of the destroying operation running on this thread; negative
// while none runs, and each release then waits the full time on its own.
thread_local long t_releaseBudgetMs = -1;

sockaddr_nl NetlinkAddress(uint32_t pid, uint32_t groups)
{
    sockaddr_nl addr;
    std::memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = pid;
    addr.nl_groups = groups;
    return addr;
}

reg_msg Request(uint8_t type, uint8_t chan, uint32_t pid)
{
    reg_msg m;
    std::memset(&m, 0, sizeof m);
    m.type = type;
    m.chan = chan;
    m.pid = pid;
    return m;
}

// A receive that the route's cancellation can interrupt. A cancel already pending is acted on here even
// when a datagram is waiting, as a blocking receive does, also where the transport's receive only tests
// for it while it has to wait.
ssize_t ReceiveCancellable(int fd, void* buf, size_t len)
{
    return cancellable_wait([&] { return nl_recv(fd, buf, len, 0); });
}

// Reads what the socket holds without waiting, and drops it: a queue's worth at most (the kernel takes
// nothing in until it has been read empty, so anything read after that came after the loss anyway).
void DropQueued(int fd, void* buf)
{
    constexpr int kMostQueued = 256;
    for (int n = 0; n < kMostQueued; ++n)
        if (nl_recv(fd, buf, NL_FRAME_BYTES, MSG_DONTWAIT) < 0 && errno != ENOBUFS)
            return;
}

long MillisecondsSince(const timespec& start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

} // namespace

ReleaseBudget::ReleaseBudget() : outermost_(t_releaseBudgetMs < 0)
{
    if (outermost_)
        t_releaseBudgetMs = RELEASE_WAIT_MS;
}

ReleaseBudget::~ReleaseBudget()
{
    if (outermost_)
        t_releaseBudgetMs = -1;
}

long ReleaseBudget::Left() { return t_releaseBudgetMs < 0 ? RELEASE_WAIT_MS : t_releaseBudgetMs; }

void ReleaseBudget::Spend(long ms)
{
    if (t_releaseBudgetMs > 0)
        t_releaseBudgetMs = ms < t_releaseBudgetMs ? t_releaseBudgetMs - ms : 0;
}

std::atomic<int32_t> OutputRoute::Scaling[OUTROUTE_TIMESLOTS];

OutputRoute::OutputRoute(OUTPUT_ROUTE* parms)
    : OutrouteTskHandle(0), OutputTskID(0), packet(), DispatchOut(nullptr), Size(parms->length),
      Decimate(parms->decimation), TypeCode((int)(uint32_t)parms->typecode), Slot(parms->timeslot), sock_fd(-1),
      nlh(nullptr), ChannelNo(parms->channel), Cpu_ID(parms->cpuID), element(nullptr), nlho(nullptr), regmsg(),
      mypid(0), chan(0), group(0)
{
    // A route that cannot stream is left without a task and without a buffer: it has not Started(), and
    // the route table drops it again.
    if (!Streamable(parms))
        return;

    Scaling[Slot].store(parms->scale, std::memory_order_relaxed);
    DispatchOut = Dispatcher::create();
    if (!DispatchOut)
        return;

    nlho = static_cast<reg_msg*>(std::malloc(NL_FRAME_BYTES));
    if (!nlho)
        return;

    // Last, so the task always sees a fully built route.
    pthread_t handle;
    OutputTskID = pthread_create(&handle, nullptr, TskEntry, this);
    if (OutputTskID != 0) {
        std::free(nlho);
        nlho = nullptr;
        return;
    }
    OutrouteTskHandle = handle;
}

OutputRoute::~OutputRoute()
{
    // The join and the release exchange wait; a destructor must not be unwound by a cancel while they do.
    NoCancel noCancel;

    if (OutrouteTskHandle != 0) {
        pthread_cancel(OutrouteTskHandle);
        pthread_join(OutrouteTskHandle, nullptr);
        OutrouteTskHandle = 0;
    }
    if (sock_fd != -1)
        DeRegisterNLH(sock_fd);
    std::free(nlho);
    nlho = nullptr;
}

void* OutputRoute::TskEntry(void* _this)
{
    static_cast<OutputRoute*>(_this)->OutputRouteTsk();
    return nullptr;
}

void OutputRoute::OutputRouteTsk()
{
    // Cancellable only in its receives (see the top of this file).
    NoCancel noCancel;

    // Samples are staged straight into the outgoing message, which has room for the largest packet.
    Staging st;
    st.bufftosend = packet.Payload;
    st.size = Size;
    st.decimate = (uint32_t)Decimate;
    st.loop = 0;
    st.pacing = (uint32_t)Decimate;
    st.timestmp = 0;
    group = 0;
    chan = (uint8_t)(Slot & 0xFF);
    // The thread id: unique among the process's live threads, so every route has a port id of its own.
    mypid = (uint32_t)syscall(SYS_gettid);

    packet.Header.dst = (uint8_t)Cpu_ID;
    packet.Header.cmd = DispatcherCmd(AUDIO_SYSTEM, AUD_DATA);
    packet.Header.length = (uint16_t)(Size + AUDIO_DATA_HDR_WORDS);
    packet.Audio.Chan = (uint8_t)ChannelNo;
    packet.Audio.Format = (uint32_t)TypeCode;
    packet.Audio.SourceSlot = (uint8_t)Slot;
    packet.Audio.SampleRate = FPGA_SAMPLE_RATE;
    packet.Audio.MaxValue = Scaling[Slot].load(std::memory_order_relaxed);
    packet.Audio.Len = (uint16_t)Size;

    // A refused registration leaves the route without groups: it then waits for frames that never come.
    RegisterNLH();

    const sockaddr_nl subscribed = NetlinkAddress(mypid, group);
    if (nl_bind(sock_fd, &subscribed) < 0) {
        perror("netlink bind failed");
        return;
    }

    element = reinterpret_cast<KAVO_AUD_FPGA_CH*>(reinterpret_cast<unsigned char*>(nlho) + 16);
    // The bus has taken the message when its send returns: the next packet's samples may take its place.
    auto emit = [this](uint32_t timestmp) {
        packet.Audio.MaxValue = Scaling[Slot].load(std::memory_order_relaxed);
        packet.Audio.Timestamp = timestmp;
        // Cancellation is off here: the deletion of a route waits until its send has returned.
        DispatchOut->send(&packet.Header, 0);
    };

    for (;;) {
        const ssize_t got = ReceiveCancellable(sock_fd, nlho, NL_FRAME_BYTES);
        if (got < 0 && errno == ENOBUFS) {
            // What is still queued came before the lost frames: it goes with the partial packet.
            LoseStaged(st);
            DropQueued(sock_fd, nlho);
            continue;
        }
        // A failed or short receive leaves zeros after what arrived, which no route's slot test lets
        // through; a whole frame, the usual case, leaves nothing to clear.
        ClearUnwritten(nlho, got);
        TakeFrame(st, chan, *element, emit);
    }
}

int OutputRoute::RegisterNLH()
{
    sock_fd = nl_socket(AF_NETLINK, SOCK_DGRAM, NL_REG_PROTOCOL);
    const sockaddr_nl local = NetlinkAddress(mypid, 0);
    if (nl_bind(sock_fd, &local) < 0) {
        perror("netlink bind failed");
        return -1;
    }

    const sockaddr_nl driver = NetlinkAddress(0, 0);
    regmsg = Request(NL_REG_REQUEST, chan, mypid);
    nl_sendto(sock_fd, &regmsg, sizeof regmsg, 0, &driver);

    // The first datagram to arrive is the answer: the socket is in no group yet, so only the driver's
    // unicast reply can reach it.
    // An overrun (ENOBUFS) loses datagrams, not the socket: the answer may still come. Any other failed
    // receive leaves the record all zero, an accepted registration granting no group: the route stays,
    // never streams, and says why.
    ssize_t got;
    do {
        std::memset(&regmsg, 0, sizeof regmsg);
        got = ReceiveCancellable(sock_fd, &regmsg, sizeof regmsg);
    } while (got < 0 && (errno == ENOBUFS || errno == EINTR));
    if (!outroute::TakeRegistrationAnswer(regmsg, group) || got < 0) {
        printf("%s: Failed to register channel\n", kSourceName);
        fflush(stdout);
        return -1;
    }
    return 0;
}

// The destructor passes sock_fd, the socket the exchange runs on and closes.
void OutputRoute::DeRegisterNLH(int /* sd, always sock_fd */)
{
    const sockaddr_nl driver = NetlinkAddress(0, 0);
    regmsg = Request(NL_DEREG_REQUEST, chan, mypid);
    nl_sendto(sock_fd, &regmsg, sizeof regmsg, 0, &driver);

    // Frames keep arriving until the driver has acted on the request; the answer is the first datagram of
    // exactly 16 bytes. The wait is bounded (see release_budget.h): the shared time left, but never less
    // than a short time of the release's own; running out counts as a failed receive. What has already
    // arrived is still looked through when the time is up (a bounded number of datagrams, in case the
    // frames keep coming), so an answer that is there is taken.
    constexpr int kLateReads = 64;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const long left = ReleaseBudget::Left();
    const long allowed = left > RELEASE_OWN_WAIT_MS ? left : RELEASE_OWN_WAIT_MS;
    ssize_t got = -1;
    if (nlho) {
        for (int late = 0; late < kLateReads;) {
            std::memset(nlho, 0, NL_FRAME_BYTES);
            long rest = allowed - MillisecondsSince(start);
            if (rest <= 0) {
                rest = 0;
                ++late;
            }
            if (nl_poll_in(sock_fd, (int)rest) <= 0) {
                got = -1;
                break;
            }
            got = nl_recv(sock_fd, nlho, NL_FRAME_BYTES, MSG_DONTWAIT);
            if (outroute::TakeReleaseReply(got, nlho) != outroute::ReleaseReply::NotYet)
                break;
            // An overrun (ENOBUFS) loses frames, not the socket: the answer may still come.
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS)
                break;
        }
    }
    // Only a wait that found no answer uses up the shared time.
    if (outroute::TakeReleaseReply(got, nlho) == outroute::ReleaseReply::NotYet)
        ReleaseBudget::Spend(MillisecondsSince(start));
    if (outroute::TakeReleaseReply(got, nlho) != outroute::ReleaseReply::Accepted) {
        printf("%s: Failed to deregister channel\n", kSourceName);
        fflush(stdout);
    }
    nl_close(sock_fd);
    sock_fd = -1;
}
