// Tests drive the live matrix without its real-time clock: they step its frames themselves.
#pragma once

#include <chrono>
#include <functional>

#include "live_matrix.h"

namespace testkit {

// Steps `live` one frame at a time until `done` holds; false only when it does not within `safetyMs`.
inline bool step_until(LiveMatrix& live, const std::function<bool()>& done, int safetyMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(safetyMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        live.step();
    }
    return true;
}

} // namespace testkit
