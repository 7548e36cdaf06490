// The payload of an AUD_OUTPUT_ROUTE command as a sender writes it: the 16-byte OUTPUT_ROUTE record
// (include/audio.h) read as four big-endian words. Every program that builds the command takes the
// field positions from here.
#pragma once

#include <cstdint>
#include <vector>

struct OutputRouteFields {
    uint8_t cpuID = 0;      // processor the route's messages go to
    uint8_t decimation = 1;
    uint8_t enable = 1;     // 0 removes routes, anything else adds one
    uint8_t channel = 0;
    uint16_t length = 0;    // samples per message
    uint8_t timeslot = 0;
    uint32_t typecode = 0;  // 24 bits: the messages' Format
    int32_t scale = 0;
};

inline std::vector<uint32_t> output_route_words(const OutputRouteFields& f)
{
    return {
        uint32_t(f.cpuID) << 24 | uint32_t(f.decimation) << 16 | uint32_t(f.enable) << 8 | f.channel,
        uint32_t(f.length) << 16 | uint32_t(f.timeslot) << 8, // reserved0 and reserved1 are zero
        f.typecode & 0xFFFFFFu,
        uint32_t(f.scale),
    };
}
