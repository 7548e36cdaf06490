// How an output route takes the driver's replies to its channel registration and release: what counts as
// the answer and what it grants. Internal to the service; the route and the reply fuzz targets call the
// same code.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "fpga_netlink.h"

namespace outroute {

// The answer to a registration as the route's receive left it: the first datagram to reach the socket
// (no group reaches it yet, so only the driver's unicast reply can), cut to one record in a cleared
// record. Only a refusal is read as one: any other record, whatever its type, grants the groups it
// names, added to those the route already has. Returns false for a refusal, which grants nothing.
inline bool TakeRegistrationAnswer(const reg_msg& answer, uint32_t& group)
{
    if (answer.type == NL_REG_REFUSED)
        return false;
    group |= answer.group;
    return true;
}

// What one receive during a release brings.
enum class ReleaseReply {
    NotYet,   // a frame still under way, a datagram of another length, or nothing: keep looking
    Accepted, // the answer, and no refusal
    Refused,  // the answer, a refusal
};

// Frames keep arriving until the driver has acted on the release; the answer is the first datagram of
// exactly one record. `got` is what the receive returned (the datagram's length, cut to the buffer, or
// -1); `record` is the buffer it received into, read only when the datagram is the answer.
inline ReleaseReply TakeReleaseReply(ssize_t got, const reg_msg* record)
{
    if (got != (ssize_t)sizeof(reg_msg))
        return ReleaseReply::NotYet;
    return record->type == NL_DEREG_REFUSED ? ReleaseReply::Refused : ReleaseReply::Accepted;
}

} // namespace outroute
