// Input routes: AUD_DATA blocks from bus clients, written to the FPGA audio driver over one netlink
// protocol per route (26 + route number). Each block goes from the delivered message straight to the
// socket, without a header and without any copy of ours.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audio.h"
#include "nlsock.h"

const uint32_t NETLINK_PORT[4] = {26, 27, 28, 29};

InputRoute::InputRoute(int tslot, int index)
    : Timeslot(tslot), Qindex(index), sockStat(-1), ChannelNo(-1), SampleSize(0), sockDesc(-1)
{
    std::memset(&serveraddr, 0, sizeof serveraddr);
    sockStat = SocketCreate();
    if (sockStat < 0)
        puts("InputRoute::InputRoute Error couldn't create socket");
}

InputRoute::~InputRoute()
{
    // nl_close never acts on a cancellation, so a destructor may call it.
    if (sockStat == 0) {
        nl_close(sockDesc);
        sockStat = -1;
    }
}

int InputRoute::SocketCreate()
{
    // Only routes 0..3 have a protocol; any other number gets no socket.
    if (Timeslot < 0 || Timeslot > 3) {
        sockDesc = -1;
        errno = EPROTONOSUPPORT;
    } else {
        sockDesc = nl_socket(AF_NETLINK, SOCK_DGRAM, int(NETLINK_PORT[Timeslot]));
    }
    if (sockDesc < 0) {
        puts("InputRoute::SocketCreate error opening socket");
        return -1;
    }
    std::memset(&serveraddr, 0, sizeof serveraddr);
    serveraddr.nl_family = AF_NETLINK;
    serveraddr.nl_pid = uint32_t(getpid());
    serveraddr.nl_groups = 0;
    if (nl_bind(sockDesc, &serveraddr) < 0) {
        perror("netlink bind failed");
        nl_close(sockDesc);
        sockDesc = -1;
        return -1;
    }
    return 0;
}

int InputRoute::SocketSend(uint32_t* bufftosend, int sendlen)
{
    if (sockStat < 0 || sendlen < 0)
        return -1;
    sockaddr_nl driver;
    std::memset(&driver, 0, sizeof driver);
    driver.nl_family = AF_NETLINK;
    driver.nl_pid = 0;
    driver.nl_groups = 0;
    if (nl_sendto(sockDesc, bufftosend, size_t(sendlen) * 4, MSG_DONTWAIT, &driver) < 0) {
        int err = errno;
        // Newer kernels refuse an empty netlink datagram (ENODATA) where older ones deliver it: an
        // empty block loses nothing by that, so it does not close the route.
        if (sendlen == 0 && err == ENODATA)
            return 0;
        printf("Send failed...");
        errno = err;
        perror("error ");
        SocketDelete();
        return -1;
    }
    return 0;
}

int InputRoute::SocketDelete()
{
    if (sockStat == 0) {
        nl_close(sockDesc);
        sockStat = -1;
    }
    return 0;
}

void AudioBase::InRouteCmd(int chan, int enb, int ts)
{
    if (unsigned(ts) > 3)
        return;
    InputRoute* route = InRoute[ts];
    if (!route)
        return;
    if (enb != 0) {
        route->ChannelNo.store(chan, std::memory_order_relaxed);
    } else if (route->ChannelNo.load(std::memory_order_relaxed) == chan) {
        route->ChannelNo.store(-1, std::memory_order_relaxed);
    }
}

void AudioBase::InRouteClr()
{
    for (InputRoute* route : InRoute)
        if (route)
            route->ChannelNo.store(-1, std::memory_order_relaxed);
}

auddata_callback::auddata_callback(AudioBase* base) : Base(base) {}

auddata_callback::~auddata_callback() {}

int auddata_callback::callback(const DispatcherHdr* msg)
{
    // The system byte is not examined: any AUD_DATA command is a block.
    if (uint32_t(msg->cmd.cmd) == AUD_DATA && Base) {
        // The bus delivers `length` words (at least the header). A message too short for its audio
        // block is no block; one whose Len claims more samples than it carries sends those it carries.
        uint32_t words = msg->length;
        if (words >= uint32_t(AUDIO_DATA_HDR_WORDS)) {
            const auto* data = reinterpret_cast<const PPC_AUDIO_DATA_MSG*>(msg);
            int chan = data->Audio.Chan;
            uint32_t count = data->Audio.Len;
            uint32_t carried = words - uint32_t(AUDIO_DATA_HDR_WORDS);
            if (count > carried)
                count = carried;
            if (count > uint32_t(INROUTE_MAX_SAMPLES))
                count = uint32_t(INROUTE_MAX_SAMPLES);
            // The socket only reads the samples: they leave in the byte order the message carries.
            auto* samples = reinterpret_cast<uint32_t*>(const_cast<be_u32*>(data->Payload));
            for (InputRoute* route : Base->InRoute) {
                if (route && route->ChannelNo.load(std::memory_order_relaxed) == chan) {
                    route->SampleSize = int(count);
                    route->SocketSend(samples, int(count));
                }
            }
        }
    }
    if (Dispatcher* bus = Dispatcher::instance(msg))
        bus->release(msg);
    return 1;
}
