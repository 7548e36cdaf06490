// Membership of summing blocks: timeslot t (0..35) is bit SummTslots[t] of register t / 16.
#pragma once

#include <cstdint>

constexpr uint32_t SUMM_TIMESLOTS = 36;
extern const uint32_t SummTslots[SUMM_TIMESLOTS];
