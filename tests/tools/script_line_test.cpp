// The simulator's script lines: command names and numbers, payload words, comments and errors.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "audio_msgs.h"
#include "script_line.h"

namespace {

// One row of the parser's table: a script line and what parsing it must yield. The line is a
// string literal, which also labels the case in listings and failure messages.
struct LineCase {
    const char* line;
    ScriptLine::Kind kind;
    // Compared for Command rows only; the other kinds carry 0 and an empty payload as fillers.
    uint32_t code;
    std::vector<uint32_t> payload;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.line; }

class ScriptLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ScriptLines, Parse)
{
    const LineCase& c = GetParam();
    ScriptLine l = parse_script_line(c.line);
    // A wrong kind does not stop the test, and the parser's own error text is printed with it.
    EXPECT_EQ(l.kind, c.kind) << c.line << ": " << l.error;
    if (c.kind == ScriptLine::Command) {
        EXPECT_EQ(l.code, c.code) << c.line;
        EXPECT_EQ(l.payload, c.payload) << c.line;
    }
}

// The numeric rows sit on the edges of what fits a 32-bit word: -2147483648 becomes 0x80000000 and
// 4294967295 is kept, while one step beyond either is an error. A numeric command is refused at
// 0x1000000, the first value needing more than 24 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptLines,
    ::testing::Values(LineCase{"AUD_SPKR_VOL 3", ScriptLine::Command, AUD_SPKR_VOL, {3}},
                      LineCase{"  0x010002   0x1f  # volume", ScriptLine::Command, AUD_SPKR_VOL, {0x1F}},
                      LineCase{"AUD_FILTER_SRC 2 -1", ScriptLine::Command, AUD_FILTER_SRC, {2, 0xFFFFFFFF}},
                      LineCase{"AUD_TS_SCALE 3 -2147483648", ScriptLine::Command, AUD_TS_SCALE, {3, 0x80000000}},
                      LineCase{"AUD_SPKR_TS 4294967295", ScriptLine::Command, AUD_SPKR_TS, {0xFFFFFFFF}},
                      LineCase{"0x020009 1", ScriptLine::Command, 0x020009, {1}},
                      LineCase{"AUD_TDM_REPORT", ScriptLine::Command, AUD_TDM_REPORT, {}},
                      LineCase{"# only a comment", ScriptLine::Empty, 0, {}}, LineCase{"   ", ScriptLine::Empty, 0, {}},
                      LineCase{"regs", ScriptLine::Builtin, 0, {}},
                      LineCase{"AUD_SPKR_VOLUME 3", ScriptLine::Error, 0, {}},
                      LineCase{"AUD_SPKR_VOL 4294967296", ScriptLine::Error, 0, {}},
                      LineCase{"AUD_SPKR_VOL -2147483649", ScriptLine::Error, 0, {}},
                      LineCase{"AUD_SPKR_VOL 3x", ScriptLine::Error, 0, {}},
                      LineCase{"AUD_SPKR_VOL +3", ScriptLine::Error, 0, {}},
                      LineCase{"0x1000000", ScriptLine::Error, 0, {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) {
        // The line's letters and digits, made unique by the case's place in the table.
        std::string name = "L" + std::to_string(info.index) + "_";
        // gtest takes only letters, digits and underscores here, so "AUD_SPKR_VOL 3" at index 0
        // becomes L0_AUD_SPKR_VOL_3. The cast keeps a negative char out of isalnum, where it would
        // be undefined.
        for (const char* p = info.param.line; *p; ++p)
            name += std::isalnum((unsigned char)*p) ? *p : '_';
        return name;
    });

// A builtin's arguments stay text: 0x8000 is not turned into a number, the slash survives, and the
// trailing comment is dropped.
TEST(ScriptLine, BuiltinKeepsItsArguments)
{
    ScriptLine l = parse_script_line("set kavoac97/mstr_vol 0x8000 # mute");
    ASSERT_EQ(l.kind, ScriptLine::Builtin);
    EXPECT_EQ(l.name, "set");
    EXPECT_EQ(l.args, (std::vector<std::string>{"kavoac97/mstr_vol", "0x8000"}));
}

} // namespace
