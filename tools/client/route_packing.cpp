#include "route_packing.h"

#include "output_route_words.h"

uint32_t pack_input_route(unsigned route, bool enable, unsigned channel)
{
    return (route & 0xFF) << 16 | (enable ? 1u : 0u) << 8 | (channel & 0xFF);
}

std::vector<uint32_t> pack_output_route(const OutputRouteWords& r)
{
    return output_route_words(uint8_t(r.cpu), uint8_t(r.decimation), r.enable ? 1 : 0, uint8_t(r.channel),
                              uint16_t(r.length), uint8_t(r.timeslot), r.typecode, r.scale);
}
