// Summing blocks and filter sources: membership bits, gains, sources and coefficient loads, with the
// bounds that make a command do nothing.
#include <gtest/gtest.h>

#include <ostream>

#include <map>
#include <string>
#include <vector>

#include "instrument_fixture.h"
#include "procfs_journal.h"

namespace {

using Regs = std::map<std::string, uint32_t>;

// Reads the registers back from the bank into a map, so two snapshots can be compared whole.
// Coefficient files are left out because they hold a block of words rather than one value; tests
// that care about them read bank.coefficients() instead.
Regs snapshot(const RegisterBank& bank)
{
    Regs all;
    for (const std::string& name : RegisterBank::names())
        if (!RegisterBank::isCoefficientFile(name))
            all[name] = bank.get(name);
    return all;
}

// One row of the table: registers preset in before, one command, and the difference it should
// make. An empty changed means the command must leave the registers as they were. A register
// belongs in rewritten when the command stores the value already there, which a comparison of
// values cannot show.
struct MatrixCase {
    const char* name;
    Regs before;
    uint32_t code;
    std::vector<uint32_t> payload;
    Regs changed;                            // every other register stays as it was
    std::vector<std::string> rewritten = {}; // written again with the value they hold
};

// Bit 31 of the second word turns AUD_SUMSLOT_ADD into a removal; the timeslot stays in the low
// bits. With {2, REMOVE | 17}, bit 1 of block 2's register 1 is cleared and 0x0003 becomes 0x0001.
const uint32_t REMOVE = 0x80000000u;

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }

// Timeslot t is bit t % 16 of register t / 16 in its block: 17 gives register 1, bit 1 (0x0002),
// and 35 gives register 2, bit 3 (0x0008). The refused cases sit just past the limits: block 4,
// timeslot 36, gain 8, source 64, filter 12. Several of them preset a value first, so that a write
// that should not happen would show.
const MatrixCase matrix_cases[] = {
    {"AddTimeslot17ToBlock2", {}, AUD_SUMSLOT_ADD, {2, 17}, {{RegisterBank::sumReg(2, 1), 0x0002}}},
    {"RemoveTimeslot17FromBlock2",
     {{RegisterBank::sumReg(2, 1), 0x0003}},
     AUD_SUMSLOT_ADD,
     {2, REMOVE | 17},
     {{RegisterBank::sumReg(2, 1), 0x0001}}},
    {"Timeslot35IsBit3OfRegister2", {}, AUD_SUMSLOT_ADD, {0, 35}, {{RegisterBank::sumReg(0, 2), 0x0008}}},
    {"Timeslot0IsBit0OfRegister0", {}, AUD_SUMSLOT_ADD, {3, 0}, {{RegisterBank::sumReg(3, 0), 0x0001}}},
    {"Timeslot15IsBit15OfRegister0", {}, AUD_SUMSLOT_ADD, {1, 15}, {{RegisterBank::sumReg(1, 0), 0x8000}}},
    {"Timeslot36IsIgnored", {}, AUD_SUMSLOT_ADD, {0, 36}, {}},
    {"Timeslot36RemoveIsIgnored", {{RegisterBank::sumReg(0, 2), 0xFFFF}}, AUD_SUMSLOT_ADD, {0, REMOVE | 36}, {}},
    {"Block4IsIgnored", {}, AUD_SUMSLOT_ADD, {4, 1}, {}},
    {"AddingAMemberTwiceKeepsOtherBits",
     {{RegisterBank::sumReg(1, 0), 0x0104}},
     AUD_SUMSLOT_ADD,
     {1, 8},
     {},
     {RegisterBank::sumReg(1, 0)}},
    {"RemovingANonMemberKeepsOtherBits",
     {{RegisterBank::sumReg(1, 0), 0x0104}},
     AUD_SUMSLOT_ADD,
     {1, REMOVE | 9},
     {},
     {RegisterBank::sumReg(1, 0)}},
    {"ClearZeroesMembersAndKeepsGain",
     {{RegisterBank::sumReg(1, 0), 0xFFFF},
      {RegisterBank::sumReg(1, 1), 0x0F0F},
      {RegisterBank::sumReg(1, 2), 0x000F},
      {RegisterBank::sumGain(1), 5}},
     AUD_SUMSLOT_CLR,
     {1},
     {{RegisterBank::sumReg(1, 0), 0}, {RegisterBank::sumReg(1, 1), 0}, {RegisterBank::sumReg(1, 2), 0}}},
    {"ClearBlock4IsIgnored", {{RegisterBank::sumReg(3, 0), 0xFFFF}}, AUD_SUMSLOT_CLR, {4}, {}},
    {"GainSeven", {}, AUD_SUMSLOT_GAIN, {3, 7}, {{RegisterBank::sumGain(3), 7}}},
    {"GainEightIsIgnored", {{RegisterBank::sumGain(0), 2}}, AUD_SUMSLOT_GAIN, {0, 8}, {}},
    {"GainOnBlock4IsIgnored", {}, AUD_SUMSLOT_GAIN, {4, 1}, {}},
    {"FilterSourceNoneWrites63",
     {{RegisterBank::filterSlot(5), 12}},
     AUD_FILTER_SRC,
     {5, uint32_t(-1)},
     {{RegisterBank::filterSlot(5), 63}}},
    {"FilterSource63Writes63",
     {{RegisterBank::filterSlot(0), 12}},
     AUD_FILTER_SRC,
     {0, 63},
     {{RegisterBank::filterSlot(0), 63}}},
    {"FilterSource64IsIgnored", {{RegisterBank::filterSlot(0), 12}}, AUD_FILTER_SRC, {0, 64}, {}},
    {"FilterSourceSet", {}, AUD_FILTER_SRC, {11, 4}, {{RegisterBank::filterSlot(11), 4}}},
    // No timeslot has a negative number: only -1 (none) is taken, as a source above 63 is refused.
    {"NegativeSourceOtherThanNoneIsIgnored",
     {{RegisterBank::filterSlot(2), 12}},
     AUD_FILTER_SRC,
     {2, uint32_t(-5)},
     {}},
    {"MostNegativeSourceIsIgnored", {{RegisterBank::filterSlot(2), 12}}, AUD_FILTER_SRC, {2, 0x80000000u}, {}},
    {"Filter12IsIgnored", {}, AUD_FILTER_SRC, {12, 4}, {}},
};

class MatrixCommand : public ServiceTest, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(MatrixCommand, ChangesOnlyWhatItShould)
{
    const MatrixCase& c = GetParam();
    // Presets go in before the snapshot, so expected starts from them and changed is laid on top.
    for (const auto& r : c.before)
        setReg(r.first, r.second);
    Regs expected = snapshot(instrument->bank);
    for (const auto& r : c.changed)
        expected[r.first] = r.second;

    // Only the command runs while the journal is on, so a write found there is the command's own.
    procfs::startJournal();
    send(c.code, c.payload);
    procfs::stopJournal();

    EXPECT_EQ(snapshot(instrument->bank), expected);
    const std::vector<procfs::Entry> log = procfs::journal();
    for (const std::string& name : c.rewritten) {
        bool written = false;
        // One matching write is enough; other entries are allowed. Adding timeslot 8 to 0x0104
        // gives 0x0104 again, so only the journal tells this from a command that did nothing.
        for (const procfs::Entry& e : log)
            written |= e.event == PROCFS_WRITE && e.path == "/proc/" + name && e.value == expected[name];
        EXPECT_TRUE(written) << name << " is not written again";
    }
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, MatrixCommand, ::testing::ValuesIn(matrix_cases),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) { return info.param.name; });

// Builds a full load of 36 words: the filter number, then 35 coefficients. The step changes every
// byte from one word to the next, so a shifted or swapped word shows: from 0x80000001 the second
// is 0x81010102.
std::vector<uint32_t> filter_load_payload(uint32_t filter, uint32_t first)
{
    std::vector<uint32_t> payload{filter};
    for (uint32_t k = 0; k < 35; ++k)
        payload.push_back(first + k * 0x01010101u);
    return payload;
}

TEST_F(ServiceTest, FilterLoadWritesCoefficientsAndLeavesTheFilterWithoutSource)
{
    // A filter without source already holds 63, so it is given source 4 first to make the reset
    // visible.
    send(AUD_FILTER_SRC, {3, 4});
    ASSERT_EQ(reg(RegisterBank::filterSlot(3)), 4u);

    procfs::startJournal();
    send(AUD_FILTER_LOAD, filter_load_payload(3, 0x80000001u));
    procfs::stopJournal();

    // The source goes first, then the coefficients, and no source after them.
    const std::vector<procfs::Entry> log = procfs::journal();
    // Exactly two entries: putting source 4 back after the load would add a third. The assertion
    // also guards the indexing below.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].event, PROCFS_WRITE);
    EXPECT_EQ(log[0].path, "/proc/" + RegisterBank::filterSlot(3));
    EXPECT_EQ(log[0].value, 63u);
    EXPECT_EQ(log[1].event, PROCFS_WRITE_BLOCK);
    EXPECT_EQ(log[1].path, "/proc/" + RegisterBank::filterCoef(3));
    // The block entry carries just the first coefficient; the full set is compared through the
    // bank below.
    EXPECT_EQ(log[1].value, 0x80000001u);

    RegisterBank::Coefficients expected;
    for (uint32_t k = 0; k < 35; ++k)
        expected[k] = 0x80000001u + k * 0x01010101u;
    EXPECT_EQ(instrument->bank.coefficients(3), expected);
    EXPECT_EQ(reg(RegisterBank::filterSlot(3)), 63u);
    // The neighbouring filter must still be empty, which catches a load that lands one filter off.
    EXPECT_EQ(instrument->bank.coefficients(2), RegisterBank::Coefficients{});
}

TEST_F(ServiceTest, FilterLoadForFilter12ChangesNothing)
{
    // With 9 in slot 0, a load that wrapped round to filter 0 would show up as 63 there.
    setReg(RegisterBank::filterSlot(0), 9);
    Regs before = snapshot(instrument->bank);

    send(AUD_FILTER_LOAD, filter_load_payload(12, 7));

    EXPECT_EQ(snapshot(instrument->bank), before);
    for (int f = 0; f < 12; ++f)
        EXPECT_EQ(instrument->bank.coefficients(f), RegisterBank::Coefficients{}) << f;
}

// With one word dropped, 34 coefficients remain. The source must still be 9 afterwards: a load
// writes 63 before the coefficients, so the length has to be checked ahead of both writes.
TEST_F(ServiceTest, FilterLoadShortOfOneCoefficientIsDiscarded)
{
    setReg(RegisterBank::filterSlot(1), 9);
    std::vector<uint32_t> payload = filter_load_payload(1, 5);
    payload.pop_back();

    send(AUD_FILTER_LOAD, payload);

    EXPECT_EQ(reg(RegisterBank::filterSlot(1)), 9u);
    EXPECT_EQ(instrument->bank.coefficients(1), RegisterBank::Coefficients{});
}

} // namespace
