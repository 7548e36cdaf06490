// The TDM status report, compared whole, and the timeslot names it uses.
#include <gtest/gtest.h>

#include <string>

#include "instrument_fixture.h"

namespace {

// Fixture for tests that compare the text the service writes for AUD_TDM_REPORT. A test first sets
// registers and sends commands to build up state, then calls report() to read that state back as
// text.
class Report : public ServiceTest {
protected:
    // Capturing has to begin before the command is sent, and the text is taken after send returns,
    // so output from earlier commands stays out of the result.
    std::string report()
    {
        testing::internal::CaptureStderr();
        send(AUD_TDM_REPORT);
        return testing::internal::GetCapturedStderr();
    }
    void TearDown() override
    {
        // The scaling table is a static member shared by all tests in the process, and
        // AUD_TS_SCALE changes it. Left as is, values from one test would appear in the SLOT lines
        // of the next.
        for (auto& entry : OutputRoute::Scaling)
            entry.store(0);
        ServiceTest::TearDown();
    }
};

TEST_F(Report, ShowsTheWholeMatrix)
{
    // The top bit means Off and the volume is in the upper byte: 0x8500 prints Off, 0x05, and in
    // brackets 0x1f - 0x05 = 0x1a. The next register has the top bit clear, so it prints On.
    setReg("kavoac97/mstr_vol", 0x8500);
    setReg("kavoac97/lno_vol", 0x0A03);
    setReg("kavoac97/mic_vol", 0x8040);
    // Each byte selects one input: the upper 4 is for TS10 and has no name, so it prints as 0x4,
    // while the lower 3 is for TS11 and prints as AUD_AUX2.
    setReg("kavoac97/rec_sel", 0x0403);
    setReg("kavoac97/rec_gain", 0x0305);
    setReg("kavoac97/out_slot1", 63);
    setReg("kavoac97/out_slot2", 10);
    // Added as 33 and then 11, yet expected as 11 and then 33: members are listed by timeslot, not
    // in the order they were added.
    send(AUD_SUMSLOT_ADD, {1, 33});
    send(AUD_SUMSLOT_ADD, {1, 11});
    send(AUD_SUMSLOT_GAIN, {1, 3});
    send(AUD_FILTER_SRC, {2, 27});
    send(AUD_FILTER_SRC, {11, 45});
    send(AUD_TS_SCALE, {3, uint32_t(-1)});
    send(AUD_TS_SCALE, {39, 0x7FFF});
    // 69 is 0x45 and its low five bits are 5, so the 7 shows up at SLOT[5]. Timeslot 39 is still
    // within the table and keeps its own entry.
    send(AUD_TS_SCALE, {69, 7}); // above 39: the entry of its low five bits

    // Compared character by character, so the trailing spaces on some lines and the differing
    // column widths are part of the expectation.
    std::string expected = "\n"
                           "report.cpp Report:850\n"
                           "\n"
                           "General:\n"
                           "   Speaker State   : Off \n"
                           "   Speaker Volume  : 0x05 (0x1a)\n"
                           "   Aud Demod State : On \n"
                           "   Aud Demod Level : 0x0a (0x15)\n"
                           "   Aud Mic 20dB    : 0x40 \n"
                           "   Aud TS10 Input  : 0x4 \n"
                           "   Aud TS10 Gain   : 0x3 \n"
                           "   Aud TS11 Input  : AUD_AUX2 - Audio In 2\n"
                           "   Aud TS11 Gain   : 0x5 \n"
                           "   Aud Speaker TS   : 63 [0x3f] <NONE>\n"
                           "   Aud Demod Out TS : 10 [0xa] CODEC0_TIMESLOT (AC-97 0 - 0x4)\n"
                           "\n"
                           " Sum Source:\n"
                           "   SumReg  0 : Gain: 0x0\n"
                           "   SumReg  1 : Gain: 0x3\n"
                           "      11 [0x0b] - CODEC1_TIMESLOT (AC-97 1 - Audio In 2) \n"
                           "      33 [0x21] - SLOT33_TIMESLOT \n"
                           "   SumReg  2 : Gain: 0x0\n"
                           "   SumReg  3 : Gain: 0x0\n"
                           "\n"
                           " Filter Source:\n"
                           "   Filter  2  : 27 [0x1b] - DIRECT_RX_TIMESLOT - Demod\n"
                           "   Filter 11  : 45 [0x2d] - None\n"
                           "\n"
                           " Scaling:\n";
    // All 40 entries are printed, zero or not. The -1 sent for slot 3 appears as 0xffffffff
    // because the report shows the bits in hex.
    for (int k = 0; k < 40; ++k)
        expected += "   SLOT[" + std::to_string(k) + "] = " +
            (k == 3        ? "0xffffffff"
                 : k == 39 ? "0x7fff"
                 : k == 5  ? "0x7"
                           : "0x0") +
            " \n";

    EXPECT_EQ(report(), expected);
}

TEST_F(Report, GeneralLinesFollowTheRegisters)
{
    struct Case {
        const char* reg;
        uint32_t value;
        const char* line;
    };
    // Several rows write the same register, each replacing the value before it. The out_slot1 rows
    // show that a number outside the known timeslots prints as None, and that 0xFFFFFFFF is shown
    // as signed -1 in decimal.
    const Case cases[] = {
        {"kavoac97/mstr_vol", 0x0000, "   Speaker State   : On \n   Speaker Volume  : 0x00 (0x1f)\n"},
        {"kavoac97/lno_vol", 0x801F, "   Aud Demod State : Off \n   Aud Demod Level : 0x00 (0x1f)\n"},
        {"kavoac97/mic_vol", 0x8000, "   Aud Mic 20dB    : 0x0 \n"},
        {"kavoac97/rec_sel", 0x0000, "   Aud TS10 Input  : AUD_MIC - Mic \n"},
        {"kavoac97/rec_sel", 0x0300, "   Aud TS10 Input  : AUD_AUX1 - Audio In 1\n"},
        {"kavoac97/rec_sel", 0x0700, "   Aud TS10 Input  : AUD_PHONE - Phone\n"},
        {"kavoac97/rec_sel", 0x0007, "   Aud TS11 Input  : AUD_PHONE - Phone\n"},
        {"kavoac97/rec_sel", 0x0005, "   Aud TS11 Input  : 0x5 \n"},
        {"kavoac97/out_slot1", 45, "   Aud Speaker TS   : 45 [0x2d] None\n"},
        {"kavoac97/out_slot1", 300, "   Aud Speaker TS   : 300 [0x12c] None\n"},
        {"kavoac97/out_slot1", 0xFFFFFFFF, "   Aud Speaker TS   : -1 [0xffffffff] None\n"},
        {"kavoac97/out_slot2", 36, "   Aud Demod Out TS : 36 [0x24] SUMSLOT_0_TIMESLOT\n"},
    };
    for (const Case& c : cases) {
        setReg(c.reg, c.value);
        std::string text = report();
        // Looks for the one line only, since registers set by earlier rows keep their values and
        // affect other lines. On failure the whole report is printed along with the register and
        // value.
        EXPECT_NE(text.find(c.line), std::string::npos) << c.reg << "=" << c.value << "\n" << text;
    }
}

TEST_F(Report, EmptyBlocksAndSourcelessFiltersPrintNoMemberLines)
{
    std::string text = report();
    // One search string runs from the last sum register to the first scaling line, so any member
    // or filter line printed between them would break the match.
    EXPECT_NE(text.find("   SumReg  3 : Gain: 0x0\n\n Filter Source:\n\n Scaling:\n   SLOT[0] = 0x0 \n"),
              std::string::npos)
        << text;
}

TEST_F(ServiceTest, TimeslotNames)
{
    struct Case {
        int timeslot;
        uint32_t rec_sel;
        const char* name;
    };
    // rec_sel matters only for the codec slots: 10 takes its upper byte and 11 its lower, so
    // 0x0300 names Audio In 1 and 0x0003 Audio In 2. Known slots end at 39; 63 has its own <NONE>,
    // and negative numbers give None, -63 included.
    const Case cases[] = {
        {0, 0, "STRONGARM0_TIMESLOT"},
        {9, 0, "FGENOUT5_TIMESLOT"},
        {10, 0x0000, "CODEC0_TIMESLOT (AC-97 0 - Mic)"},
        {10, 0x0300, "CODEC0_TIMESLOT (AC-97 0 - Audio In 1)"},
        {10, 0x0700, "CODEC0_TIMESLOT (AC-97 0 - Phone)"},
        {10, 0x0400, "CODEC0_TIMESLOT (AC-97 0 - 0x4)"},
        {11, 0x0000, "CODEC1_TIMESLOT (AC-97 1 - Mic)"},
        {11, 0x0003, "CODEC1_TIMESLOT (AC-97 1 - Audio In 2)"},
        {11, 0x0007, "CODEC1_TIMESLOT (AC-97 1 - Phone)"},
        {11, 0x0001, "CODEC1_TIMESLOT (AC-97 1 - 0x1)"},
        {14, 0, "SLOT14_TIMESLOT (Vocoder 2)"},
        {26, 0, "FILTER11_TIMESLOT"},
        {27, 0, "DIRECT_RX_TIMESLOT - Demod"},
        {28, 0, "PN_SEQUENCE_TIMESLOT"},
        {35, 0, "SLOT35_TIMESLOT"},
        {39, 0, "SUMSLOT_3_TIMESLOT"},
        {40, 0, "None"},
        {62, 0, "None"},
        {63, 0, "<NONE>"},
        {64, 0, "None"},
        {-1, 0, "None"},
        {-63, 0, "None"},
    };
    for (const Case& c : cases) {
        // Has to come before the name is requested, because the names of slots 10 and 11 depend on
        // this register.
        setReg("kavoac97/rec_sel", c.rec_sel);
        // The caller provides the buffer, and the longest name expected here is under 40
        // characters.
        char name[256];
        // The command task is idle between commands: the test may use the service's files here.
        service->TimeslotString(name, c.timeslot);
        EXPECT_STREQ(name, c.name) << c.timeslot;
    }
}

} // namespace
