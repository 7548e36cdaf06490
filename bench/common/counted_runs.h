// The loops whose instructions are counted (callgrind here, qemu-ppc with the counting plugin for the
// instrument's processor): one operation at a time, each waited for, so that every one takes the same
// way through the threads and the count per operation repeats from run to run. The waits and the
// driver's sends are not counted.
#pragma once

#include "command_rig.h"

namespace rig {

// 2000 commands of `kind`, from the client's send until applied, through the service or the bare
// pipeline. Returns the number of commands counted.
double countCommands(CommandKind kind, bool service);

// 500 frames of 384 samples on one route, from the frame's arrival until the client has the message,
// through the service's route or a raw loop. Returns the number of samples counted.
double countStream(bool service);

} // namespace rig
