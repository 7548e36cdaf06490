// The route commands' payloads both ways: the words a sender writes (output_route_words.h) and, from
// words or from a message on the bus, the records the service reads (INPUT_ROUTE, OUTPUT_ROUTE of
// audio.h). Decoding goes through the same big-endian memory image the service casts its payload to,
// so a decoder here can never read a field where the service does not. Whether a decoded request
// makes a route that streams is the service's own question: OutputRoute::Streamable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio.h"
#include "audio_msgs.h"
#include "dispatcher.h"
#include "output_route_words.h"

// The AUD_INPUT_ROUTE word: `route` (0..3) takes `channel` (enable set) or gives it up.
inline uint32_t input_route_word(uint8_t route, uint8_t enable, uint8_t channel)
{
    return uint32_t(route) << 16 | uint32_t(enable) << 8 | channel;
}

namespace route_records {

// `Record` from the first sizeof(Record)/4 words, laid out as the message carries them.
template <typename Record>
Record from_words(const uint32_t* words)
{
    static_assert(sizeof(Record) % 4 == 0, "a record of whole words");
    uint8_t image[sizeof(Record)];
    for (size_t k = 0; k < sizeof(Record); ++k)
        image[k] = uint8_t(words[k / 4] >> (24 - 8 * (k % 4)));
    Record r;
    std::memcpy(static_cast<void*>(&r), image, sizeof r);
    return r;
}

} // namespace route_records

inline INPUT_ROUTE input_route_record(uint32_t word) { return route_records::from_words<INPUT_ROUTE>(&word); }

// The record of the first four payload words; false (and `out` untouched) when fewer are given.
inline bool output_route_record(const std::vector<uint32_t>& payload, OUTPUT_ROUTE& out)
{
    if (payload.size() < sizeof(OUTPUT_ROUTE) / 4)
        return false;
    out = route_records::from_words<OUTPUT_ROUTE>(payload.data());
    return true;
}

// The record an AUD_OUTPUT_ROUTE message on the bus carries; false for any other message, and for one
// too short for the words the service reads (it discards those).
inline bool output_route_record(const DispatcherHdr* msg, OUTPUT_ROUTE& out)
{
    if (msg->cmd.word() != (uint32_t(AUDIO_SYSTEM) << 24 | AUD_OUTPUT_ROUTE) ||
        size_t(msg->length) * 4 < sizeof(DispatcherHdr) + sizeof(OUTPUT_ROUTE))
        return false;
    std::memcpy(static_cast<void*>(&out), reinterpret_cast<const uint8_t*>(msg) + sizeof(DispatcherHdr), sizeof out);
    return true;
}

// The words of a record, as output_route_words writes them.
inline std::vector<uint32_t> output_route_words(const OUTPUT_ROUTE& r)
{
    return output_route_words(r.cpuID, r.decimation, r.enable, r.channel, uint16_t(r.length), r.timeslot,
                              uint32_t(r.typecode), int32_t(r.scale));
}

// A request that adds a route the service starts streaming (rather than one it removes, or builds and
// never starts).
inline bool opens_streaming_route(const OUTPUT_ROUTE& r) { return r.enable != 0 && OutputRoute::Streamable(&r); }
