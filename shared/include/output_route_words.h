// The payload of an AUD_OUTPUT_ROUTE command as a sender writes it: the 16-byte OUTPUT_ROUTE record
// (include/audio.h) read as four big-endian words. Every program that builds the command takes the
// field positions from here.
#pragma once

#include <cstdint>
#include <vector>

// The arguments are the record's fields in its order; reserved0 and reserved1 are zero and the
// typecode keeps its low 24 bits.
inline std::vector<uint32_t> output_route_words(uint8_t cpuID, uint8_t decimation, uint8_t enable, uint8_t channel,
                                                uint16_t length, uint8_t timeslot, uint32_t typecode, int32_t scale)
{
    return {
        uint32_t(cpuID) << 24 | uint32_t(decimation) << 16 | uint32_t(enable) << 8 | channel,
        uint32_t(length) << 16 | uint32_t(timeslot) << 8,
        typecode & 0xFFFFFFu,
        uint32_t(scale),
    };
}
