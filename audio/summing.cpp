// Summing blocks and filters of the FPGA audio matrix. The registers are the only state.
#include <cstdint>

#include "audio.h"
#include "summing_table.h"

namespace {

constexpr uint32_t NO_TIMESLOT = 63;
constexpr uint32_t REMOVE_FLAG = 0x80000000u;
constexpr uint32_t MAX_SUM_GAIN = 7;
constexpr uint32_t SUM_BLOCKS = 4;
constexpr uint32_t FILTERS = 12;

} // namespace

// The bit of timeslot t in membership register t / 16.
const uint32_t SummTslots[SUMM_TIMESLOTS] = {
    0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040, 0x0080, 0x0100, 0x0200, 0x0400, 0x0800,
    0x1000, 0x2000, 0x4000, 0x8000, 0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040, 0x0080,
    0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000, 0x0001, 0x0002, 0x0004, 0x0008,
};

void AudioBase::AddSumSlot(uint32_t sslot, uint32_t ts)
{
    if (sslot >= SUM_BLOCKS)
        return;
    const bool remove = (ts & REMOVE_FLAG) != 0;
    const uint32_t timeslot = ts & ~REMOVE_FLAG;
    if (timeslot > (SUMM_TIMESLOTS - 1))
        return;
    ProcFile* reg = SumReg[sslot][timeslot / 16];
    const uint32_t mask = SummTslots[timeslot];
    const uint32_t value = reg->read();
    reg->write(remove ? (value & ~mask) : (value | mask));
}

void AudioBase::ClrSumSlot(uint32_t sslot)
{
    if (sslot >= SUM_BLOCKS)
        return;
    for (ProcFile* reg : SumReg[sslot])
        reg->write(0);
}

void AudioBase::SetSumGain(uint32_t sslot, uint32_t gain)
{
    if (gain > MAX_SUM_GAIN || sslot >= SUM_BLOCKS)
        return;
    SumGain[sslot]->write(gain);
}

void AudioBase::SetFilterSrc(uint32_t filt, int32_t src)
{
    if (filt >= FILTERS)
        return;
    // -1 means no source; any other value that no timeslot has (above 63, or negative) is refused, as a
    // timeslot register given a number no timeslot has would route what it pleases.
    if (src == -1)
        FiltSrc[filt]->write(NO_TIMESLOT);
    else if (src >= 0 && src <= int32_t(NO_TIMESLOT))
        FiltSrc[filt]->write(uint32_t(src));
}

void AudioBase::Load_filter(uint32_t filt, uint32_t* coffs)
{
    if (filt >= FILTERS)
        return;
    // The filter runs without a source while its coefficients change, and stays so until told.
    SetFilterSrc(filt, -1);
    FiltCoef[filt]->write(coffs, COEFF_SLOTS);
}
