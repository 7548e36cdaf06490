// Payload words each audio command reads: the service's one statement of them. A message too short to
// carry them is discarded, so nothing is ever read past the end of a copy. The tools that check what a
// person types before sending it read the same function (an internal header, never installed).
#pragma once

#include <cstdint>

#include "audio.h"
#include "audio_msgs.h"

inline int payload_words_read(uint32_t code)
{
    switch (code) {
    case AUD_CODEC_INIT:
    case AUD_TDM_REPORT:
    case AUD_CLEAR_ROUTE:
        return 0;
    case AUD_TS_SCALE:
    case AUD_FILTER_SRC:
    case AUD_SUMSLOT_ADD:
    case AUD_SUMSLOT_GAIN:
        return 2;
    case AUD_OUTPUT_ROUTE:
        return int(sizeof(OUTPUT_ROUTE) / 4);
    case AUD_FILTER_LOAD:
        return 1 + COEFF_SLOTS;
    default:
        return 1;
    }
}
