/*
 * Narrows each field to the width its record helper takes; higher bits are dropped here, so a
 * channel of 0x109 packs as 9.
 */
#include "route_packing.h"

#include "route_records.h"

uint32_t pack_input_route(unsigned route, bool enable, unsigned channel)
{
    return input_route_word(uint8_t(route), enable ? 1 : 0, uint8_t(channel));
}

std::vector<uint32_t> pack_output_route(const OutputRouteWords& r)
{
    return output_route_words(uint8_t(r.cpu), uint8_t(r.decimation), r.enable ? 1 : 0, uint8_t(r.channel),
                              uint16_t(r.length), uint8_t(r.timeslot), r.typecode, r.scale);
}
