// One line for an AUD_DATA packet, the same wherever packets are shown (audioctl stream, the simulator's
// packets word): the bus header, the audio block and the first samples.
#pragma once

#include <cstddef>
#include <string>

#include "bus_client.h"

// "src 5 dst 3 length 13 cmd 0x0a040001 | rate 48000 chan 9 slot 3 len 4 format 0x000000 max 0 time 1000 |
// 1 2 3 ...": the first `shown` of the `carried` samples the packet carries (p.samples holds at least
// those), signed decimal, or as 32-bit hex words with `hex`; "..." when some are not shown.
std::string packet_text(const AudioPacket& p, size_t carried, size_t shown, bool hex);
