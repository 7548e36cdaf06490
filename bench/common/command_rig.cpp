/*
 * Builds the numbered benchmark commands, wrapping the index so a run can have any length.
 */
#include "command_rig.h"

namespace rig {

Message commandOf(CommandKind kind, int i)
{
    if (kind == CommandKind::SpkrTs)
        return command(AUD_SPKR_TS, {uint32_t(i % 64)});
    return command(AUD_TS_SCALE, {uint32_t(i % int(kMarkerSlot)), uint32_t(i)});
}

} // namespace rig
