// The words of AUD_INPUT_ROUTE and AUD_OUTPUT_ROUTE as the service reads them, from their fields.
#pragma once

#include <cstdint>
#include <vector>

uint32_t pack_input_route(unsigned route, bool enable, unsigned channel);

struct OutputRouteWords {
    unsigned cpu = 0;
    unsigned decimation = 1;
    bool enable = true;
    unsigned channel = 0;
    unsigned length = 0;
    unsigned timeslot = 0;
    uint32_t typecode = 0;
    int32_t scale = 0;
};
std::vector<uint32_t> pack_output_route(const OutputRouteWords& r);
