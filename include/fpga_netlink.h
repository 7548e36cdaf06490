// What the service and the FPGA audio driver exchange over netlink protocol 24: the channel registration
// record, its message types, the sample frame and the driver's sample clock. In the host's byte order,
// as netlink is. The simulated driver, the fuzz targets and the benchmarks need only this.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>

constexpr int NL_REG_PROTOCOL = 24; // channel registration and sample frames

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
static_assert(sizeof(sockaddr_nl) == 12, "sockaddr_nl is 12 bytes");

// The driver's clock: samples at 48 kHz, time stamps this many units apart.
constexpr uint32_t FPGA_SAMPLE_RATE = 48000;
constexpr double FPGA_UNITS_PER_SAMPLE = 1041.674804687;
