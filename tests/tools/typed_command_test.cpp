// A typed audio command, read and checked as a person means it: what is refused, why, and what --force
// would send anyway.
#include "typed_command.h"

#include <gtest/gtest.h>

#include "audio.h"

namespace {

// Each line goes through the check without force, so ok must be false in every case, even where
// forceable is true.
TEST(TypedCommand, RefusesWhatAPersonWouldNotMeanAndSaysWhetherForceWouldSendIt)
{
    struct Case {
        const char* line;
        const char* says; // in one of the problems
        bool forceable;
    };
    const Case cases[] = {
        {"AUD_SPKR_VOL 40", "VOLUME 40 is out of range (0..31)", true},
        {"AUD_SPKR_VOL", "takes 1 payload word, 0 given", true},
        {"AUD_SPKR_VOLL 4", "did you mean AUD_SPKR_VOL?", false},
        {"spkr vol 4", "did you mean AUD_SPKR_VOL?", false},
        {"0x123456 7", "unknown command '0x123456'", false},
        {"AUD_SPKR_VOL 4x", "'4x' is not a 32-bit number", false},
        {"AUD_DATA", "audioctl play", false},
        {"", "no command", false},
        {"   # only a comment", "no command", false},
    };
    for (const Case& c : cases) {
        const TypedCommand t = check_typed_command(c.line);
        EXPECT_FALSE(t.ok) << c.line;
        // The problems are joined so that the expected text may stand in whichever of them, and a
        // failure prints them all.
        std::string all;
        for (const std::string& p : t.problems)
            all += p + "\n";
        EXPECT_NE(all.find(c.says), std::string::npos) << c.line << ": " << all;
        EXPECT_EQ(t.forceable, c.forceable) << c.line;
    }
    // The range problem names what the command takes.
    EXPECT_EQ(check_typed_command("AUD_SPKR_VOL 40").problems.back(),
              "AUD_SPKR_VOL takes VOLUME (attenuation 0..31, 0 loudest)");
}

TEST(TypedCommand, ReadsNamesInAnyCaseAndNumbersAndForceSendsWhatStands)
{
    // The name comes back in the table's spelling whatever case was typed, and the code is the one
    // the library declares.
    TypedCommand t = check_typed_command("aud_spkr_vol 6");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.name, "AUD_SPKR_VOL");
    EXPECT_EQ(t.code, uint32_t(AUD_SPKR_VOL));
    EXPECT_EQ(t.payload, std::vector<uint32_t>{6});
    EXPECT_TRUE(t.problems.empty());

    // A numeric code stands in for the name and resolves to the same command; 0x6 reads as 6, and
    // the text after # adds no payload word.
    t = check_typed_command("0x010002 0x6 # a comment");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.name, "AUD_SPKR_VOL");
    EXPECT_EQ(t.payload, std::vector<uint32_t>{6});

    for (const char* line : {"AUD_SPKR_VOL 40", "0x123456 7", "AUD_DATA"}) {
        t = check_typed_command(line, true);
        EXPECT_TRUE(t.ok) << line;
    }
    EXPECT_EQ(check_typed_command("0x123456 7", true).code, 0x123456u);
    // Force passes the value on unchanged: 40 stays 40 and is not clamped to 31.
    EXPECT_EQ(check_typed_command("AUD_SPKR_VOL 40", true).payload, std::vector<uint32_t>{40});
}

} // namespace
