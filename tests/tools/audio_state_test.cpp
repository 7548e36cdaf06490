// The audio state document, its refusals, the order of a restore and the routing graph; then the
// state words of the simulator's language on a real session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "audio.h"
#include "audio_state.h"
#include "bus_monitor.h"
#include "instrument.h"
#include "instrument_fixture.h"
#include "register_bank.h"
#include "register_view.h"
#include "sim_bus.h"
#include "sim_session.h"

namespace {

using Json = nlohmann::json;

// A state with something in every part.
AudioState knownState()
{
    // The tests below lean on these exact values. Timeslot 36 is summing block 0, filter 3 listens
    // to timeslot 15, which is filter 0's output, and block 0 takes that output too. Changing a
    // number here means changing the expected document values, command payloads and graph text as
    // well.
    AudioState s;
    s.speaker = {true, 6, 3, 36, false};
    // The demod output is off here while its level, gain, timeslot and host audio are set, so the
    // tests can tell a muted output from one without settings.
    s.demod = {false, 9, 0, 27, true};
    s.micBoost = true;
    s.ts10 = {3, 5};
    s.ts11 = {7, 2};
    s.summing[0].gain = 3;
    s.summing[0].members = {15, 27};
    s.summing[2].members = {33};
    s.filters[0].source = 4;
    s.filters[0].haveCoefficients = true;
    // The coefficients run from -17 at index 0 to 17 at index 34, so a shifted or reversed array,
    // or a lost sign, would change the document. Index 0 is overwritten below.
    for (size_t k = 0; k < 35; ++k)
        s.filters[0].coefficients[k] = int32_t(k) - 17;
    // The smallest 32-bit value checks that the document's number range reaches the lower bound,
    // where negating or narrowing would go wrong.
    s.filters[0].coefficients[0] = INT32_MIN;
    s.filters[3].source = 15;
    // Index 39 is the last timeslot, so the scaling array is tested at its end, and with a
    // negative value.
    s.scaling[15] = 5;
    s.scaling[39] = -1;
    // Here -1 stands for a route without a channel and is written as null. 255 is the largest
    // channel that fits the low byte of an input route command.
    s.inputRoutes = {{-1, 7, -1, 255}};
    // The fields follow the order node, entry, timeslot, processor, channel, length, decimation,
    // typecode, scale, group, packets. The group is the timeslot's bit: timeslot 15 gives 1 << 15
    // = 0x8000, and timeslot 4 in the next route gives 0x10.
    s.outputRoutes.push_back({0, 0, 15, 5, 1, 384, 2, 0x123, 5, 0x8000, 0});
    s.outputRoutes.push_back({1, 3, 4, 3, 200, 96, 1, 0, 0, 0x10, 17});
    return s;
}

// Every key path of a document, arrays by their first element ("summing[].members[].name").
void keyPaths(const Json& j, const std::string& at, std::set<std::string>& out)
{
    // Scalars end the recursion without adding anything, because their path was inserted by the
    // object that holds them.
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            const std::string p = at.empty() ? it.key() : at + "." + it.key();
            out.insert(p);
            keyPaths(it.value(), p, out);
        }
    } else if (j.is_array() && !j.empty()) {
        // An empty array contributes its own key and nothing beneath it, and keys found only in
        // later elements go unseen. This is why the known state fills the first element of the
        // arrays whose inner keys are checked, such as the members of summing block 0.
        keyPaths(j[0], at + "[]", out);
    }
}

TEST(StateDocument, KeysAreTheDocumentedOnes)
{
    // A set folds repeated paths together and ignores order, so the comparison is about which keys
    // exist and not about where they stand in the text.
    std::set<std::string> keys;
    keyPaths(Json::parse(state_document(knownState(), true)), "", keys);
    const std::set<std::string> documented = {
        "format",
        "version",
        "speaker",
        "speaker.on",
        "speaker.volume",
        "speaker.gain",
        "speaker.timeslot",
        "speaker.timeslot_name",
        "speaker.host_audio",
        "demod",
        "demod.on",
        "demod.level",
        "demod.gain",
        "demod.timeslot",
        "demod.timeslot_name",
        "demod.host_audio",
        "microphone",
        "microphone.boost_20db",
        "ts10",
        "ts10.input",
        "ts10.input_number",
        "ts10.input_code",
        "ts10.gain",
        "ts11",
        "ts11.input",
        "ts11.input_number",
        "ts11.input_code",
        "ts11.gain",
        "summing",
        "summing[].block",
        "summing[].timeslot",
        "summing[].gain",
        "summing[].members",
        "summing[].members[].timeslot",
        "summing[].members[].name",
        "filters",
        "filters[].filter",
        "filters[].timeslot",
        "filters[].source",
        "filters[].source_name",
        "filters[].coefficients",
        "scaling",
        "input_routes",
        "input_routes[].route",
        "input_routes[].protocol",
        "input_routes[].channel",
        "output_routes",
        "output_routes[].node",
        "output_routes[].entry",
        "output_routes[].timeslot",
        "output_routes[].processor",
        "output_routes[].channel",
        "output_routes[].length",
        "output_routes[].decimation",
        "output_routes[].typecode",
        "output_routes[].scale",
        "output_routes[].group",
        "output_routes[].packets",
    };
    // Equality works in both directions: a key the writer drops fails the test, and so does a new
    // key that has not been added to the list above.
    EXPECT_EQ(documented, keys);
}

TEST(StateDocument, ValuesSurviveTheDocument)
{
    const AudioState s = knownState();
    const std::string text = state_document(s, true);
    const Json j = Json::parse(text);
    EXPECT_EQ("audio-state", j["format"]);
    EXPECT_EQ(1, j["version"]);
    // Names are derived from the numbers beside them: timeslot 36 yields SUMSLOT_0_TIMESLOT, and
    // filter 3's source 15 yields FILTER0_TIMESLOT.
    EXPECT_EQ("SUMSLOT_0_TIMESLOT", j["speaker"]["timeslot_name"]);
    // The input code is read differently by the two timeslots. Code 3 is aux1 for timeslot 10,
    // while the register decoding test further down shows the same code as aux2 for timeslot 11.
    EXPECT_EQ("aux1", j["ts10"]["input"]);
    EXPECT_EQ("phone", j["ts11"]["input"]);
    // Filter 1 was left at its default, so its source must come out as null and not as a number
    // that could be taken for a timeslot.
    EXPECT_TRUE(j["filters"][1]["source"].is_null());
    EXPECT_EQ("FILTER0_TIMESLOT", j["filters"][3]["source_name"]);
    EXPECT_EQ(INT32_MIN, j["filters"][0]["coefficients"][0]);
    EXPECT_TRUE(j["input_routes"][0]["channel"].is_null());
    EXPECT_EQ(255, j["input_routes"][3]["channel"]);
    EXPECT_EQ(0x123, j["output_routes"][0]["typecode"]);

    AudioState back;
    std::string error;
    ASSERT_TRUE(parse_state_document(text, back, error)) << error;
    // Writing the parsed state again and comparing the texts covers all the written values at
    // once, without a comparison operator on AudioState. A field the parser dropped would show up
    // as a different text.
    EXPECT_EQ(text, state_document(back, true));
    // Without coefficients on request, none are written.
    EXPECT_FALSE(Json::parse(state_document(s, false))["filters"][0].contains("coefficients"));
}

// One way to spoil a good document, with a part of the error it must cause. The damage works on
// the parsed tree, so it can express wrong types, ranges and missing keys but not a repeated key,
// which a Json object cannot hold.
struct Refusal {
    const char* name;
    std::function<void(Json&)> damage; // applied to a good document
    const char* says;                  // the key and the reason
};

// GoogleTest finds this by the argument's type and uses it in failure messages. Without it the
// struct would be printed as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Gives the test instances readable names in place of index numbers. GoogleTest requires such
// names to be unique and made of letters, digits and underscores, so an entry's name may not
// contain spaces or dashes.
std::string refusalName(const testing::TestParamInfo<Refusal>& info) { return info.param.name; }

class RefusedDocument : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedDocument, IsRefusedWithItsKeyAndReason)
{
    // Each instance starts from a fresh, complete document, so the damage is the single thing
    // wrong with it and the error can be attributed to it.
    Json doc = Json::parse(state_document(knownState(), true));
    GetParam().damage(doc);
    AudioState s;
    std::string error;
    EXPECT_FALSE(parse_state_document(doc.dump(), s, error));
    // The search is for a substring, which lets an entry give just the key when the rest of the
    // message is not fixed, as BeyondInt64 does with "scaling[7]: ".
    EXPECT_NE(std::string::npos, error.find(GetParam().says)) << error;
}

// An expected text names the path of the offending value, with array indices, and usually the
// reason. Positions are worked out from the index: filter outputs begin at timeslot 15, so
// filters[3] belongs to 18, and swapping summing blocks 1 and 2 is noticed first at index 1, which
// then carries block 2. Range limits are tested just past the end where possible, such as member
// 36 against 0..35 and gain 16 against 0..15.
INSTANTIATE_TEST_SUITE_P(
    Damaged, RefusedDocument,
    testing::Values(
        Refusal{"NotAnObject",
                [](Json& j) {
                    // Replaces the whole document, so there is no key to name and the message is
                    // about the top level itself.
                    j = Json::array({1, 2});
                },
                "an object is needed, not an array"},
        Refusal{"OtherFormat", [](Json& j) { j["format"] = "wav"; }, "format: no state document"},
        Refusal{"OtherVersion", [](Json& j) { j["version"] = 2; }, "version: 2 is not a version"},
        Refusal{"StringForNumber", [](Json& j) { j["speaker"]["volume"] = "3"; },
                "speaker.volume: an integer is needed, not a string"},
        Refusal{"FractionForNumber", [](Json& j) { j["demod"]["level"] = 2.5; },
                "demod.level: an integer is needed, not a fraction"},
        Refusal{"NumberForBoolean", [](Json& j) { j["speaker"]["on"] = 1; },
                "speaker.on: true or false is needed, not a number"},
        Refusal{"VolumeOutOfRange", [](Json& j) { j["speaker"]["volume"] = 40; },
                "speaker.volume: 40 is out of range 0..31"},
        Refusal{"NegativeGain", [](Json& j) { j["demod"]["gain"] = -1; }, "demod.gain: -1 is out of range 0..8"},
        Refusal{"HugeNumber", [](Json& j) { j["scaling"][7] = 1ull << 40; },
                "scaling[7]: 1099511627776 is out of range"},
        Refusal{"BeyondInt64", [](Json& j) { j["scaling"][7] = 18446744073709551615ull; }, "scaling[7]: "},
        Refusal{"MissingKey", [](Json& j) { j["summing"][1].erase("gain"); }, "summing[1].gain: missing"},
        Refusal{"SumGainOutOfRange", [](Json& j) { j["summing"][2]["gain"] = 8; },
                "summing[2].gain: 8 is out of range"},
        Refusal{"MemberOutOfRange", [](Json& j) { j["summing"][0]["members"][1]["timeslot"] = 36; },
                "summing[0].members[1].timeslot: 36 is out of range 0..35"},
        Refusal{"FiveBlocks", [](Json& j) { j["summing"].push_back(j["summing"][0]); },
                "summing: 5 elements, 4 are needed"},
        Refusal{"HugeArray", [](Json& j) { j["filters"][0]["coefficients"] = std::vector<int>(100000, 1); },
                "filters[0].coefficients: 100000 elements, 35 are needed"},
        Refusal{"FilterSourceOutOfRange", [](Json& j) { j["filters"][5]["source"] = 63; },
                "filters[5].source: 63 is out of range 0..39 (null for none)"},
        // What `send` refuses, a document does not bring in either: the same check serves both.
        Refusal{"FilterSourceSendRefuses", [](Json& j) { j["filters"][11]["source"] = 50; },
                "filters[11].source: 50 is out of range 0..39"},
        Refusal{"SpeakerTimeslotSendRefuses", [](Json& j) { j["speaker"]["timeslot"] = 50; },
                "speaker.timeslot: 50 is out of range 0..39 or 63"},
        Refusal{"DemodTimeslotSendRefuses", [](Json& j) { j["demod"]["timeslot"] = 40; },
                "demod.timeslot: 40 is out of range 0..39 or 63"},
        Refusal{"Ts11GainSendRefuses", [](Json& j) { j["ts11"]["gain"] = 16; }, "ts11.gain: 16 is out of range 0..15"},
        // Keys that say where an element belongs must agree with where it is.
        Refusal{"FilterKeyContradictsPosition", [](Json& j) { j["filters"][0]["filter"] = 11; },
                "filters[0].filter: 11 contradicts its position (0 belongs there)"},
        Refusal{"FilterTimeslotContradictsPosition", [](Json& j) { j["filters"][3]["timeslot"] = 15; },
                "filters[3].timeslot: 15 contradicts its position (18 belongs there)"},
        Refusal{"BlockKeyContradictsPosition", [](Json& j) { std::swap(j["summing"][1], j["summing"][2]); },
                "summing[1].block: 2 contradicts its position (1 belongs there)"},
        Refusal{"InputRouteKeyContradictsPosition", [](Json& j) { j["input_routes"][3]["route"] = 0; },
                "input_routes[3].route: 0 contradicts its position (3 belongs there)"},
        Refusal{"InputTheServiceCannotSelect", [](Json& j) { j["ts10"]["input"] = "aux2"; },
                "ts10.input: 'aux2' is no input the service can select"},
        Refusal{"ChannelAsString", [](Json& j) { j["input_routes"][1]["channel"] = "7"; },
                "input_routes[1].channel: an integer is needed, not a string"},
        Refusal{"TooManyRoutes", [](Json& j) { j["output_routes"] = std::vector<Json>(21, j["output_routes"][0]); },
                "output_routes: 21 elements, 0..20 are needed"},
        Refusal{"RouteTimeslotOutOfRange", [](Json& j) { j["output_routes"][1]["timeslot"] = 40; },
                "output_routes[1].timeslot: 40 is out of range 0..39"}),
    refusalName);

// JSON lets a key appear twice and the reader would keep the last in silence: a document that says two
// things of one key is refused, wherever the key is.
TEST(StateDocument, AKeyGivenTwiceIsRefused)
{
    const std::string good = state_document(knownState(), true);
    // Repeated keys have to be spliced into the text. The search strings depend on the writer's
    // layout, including the space after a colon.
    const struct {
        const char* where;
        const char* after; // the text after which the second value goes
        const char* added;
        const char* says;
    } cases[] = {
        {"top level", "{", "\"format\": \"audio-state\", ", "the key \"format\" is given twice"},
        {"an object", "\"speaker\": {", "\"volume\": 31, ", "speaker: the key \"volume\" is given twice"},
        {"an element of an array", "\"filter\": 2,", " \"source\": 7,",
         "filters[2]: the key \"source\" is given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        std::string text = good;
        // The first match decides where the text goes. The first "{" opens the document, and the
        // first "\"filter\": 2," lies in filters[2], so its extra source ends up in that element.
        const size_t at = text.find(c.after);
        // If the writer's layout changes, the case stops here and does not go on to test an
        // unaltered document.
        ASSERT_NE(std::string::npos, at);
        // The first case repeats the format with the same value it already has, so a repeated key
        // is refused even when both values agree.
        text.insert(at + std::strlen(c.after), c.added);
        AudioState s;
        std::string error;
        EXPECT_FALSE(parse_state_document(text, s, error));
        EXPECT_NE(std::string::npos, error.find(c.says)) << error;
    }
    // The counterpart to the loop: the text without the insertions is accepted, so the refusals
    // above come from the added key alone.
    AudioState s;
    std::string error;
    EXPECT_TRUE(parse_state_document(good, s, error)) << error;
}

TEST(StateDocument, TextThatIsNoDocumentOrTooLargeIsRefused)
{
    AudioState s;
    std::string error;
    // The text breaks off after a comma, which is a syntax error and not a missing key, so the
    // reader's general message is expected.
    EXPECT_FALSE(parse_state_document("{\"format\": \"audio-state\", ", s, error));
    EXPECT_NE(std::string::npos, error.find("no JSON document")) << error;
    // Nesting far beyond any document's is refused while it is read, before it is built.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_FALSE(parse_state_document(deep, s, error));
    EXPECT_NE(std::string::npos, error.find("nested deeper than")) << error;
    // One byte beyond the bound is enough. The text is nothing but spaces, and the expected
    // message is about size, so the length must be judged before the content is parsed.
    EXPECT_FALSE(parse_state_document(std::string(kMaxDocumentBytes + 1, ' '), s, error));
    EXPECT_NE(std::string::npos, error.find("larger than")) << error;

    // A file beyond the bound is refused without being read whole.
    TempDir dir;
    const std::string big = dir.path() + "/big.json";
    {
        std::ofstream out(big, std::ios::binary);
        out << "[";
        const std::string chunk(1 << 16, ' ');
        // 64 chunks of 65536 bytes make 4 MiB, plus the two brackets. The test needs the document
        // bound to stay below that size.
        for (int i = 0; i < 64; ++i)
            out << chunk;
        out << "]";
    }
    std::string text;
    EXPECT_FALSE(read_state_file(big, text, error));
    EXPECT_NE(std::string::npos, error.find("larger than")) << error;
    // The output text may hold something after a refusal, but not more than the bound, which shows
    // that reading stopped early.
    EXPECT_LE(text.size(), kMaxDocumentBytes);
    EXPECT_FALSE(read_state_file(dir.path() + "/absent.json", text, error));
}

// ---------------------------------------------------------------------------------------------------

size_t firstOf(const std::vector<ServiceCommand>& c, uint32_t code)
{
    // Finds the position of the first command with this code. When there is none the result is the
    // list's size, so an absent command counts as coming after everything else.
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i].code == code)
            return i;
    return c.size();
}
size_t lastOf(const std::vector<ServiceCommand>& c, uint32_t code)
{
    // Starts from the size as the answer for "absent". In a test that wants the last load to come
    // before the first source, a missing load therefore fails instead of passing unnoticed.
    size_t at = c.size();
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i].code == code)
            at = i;
    return at;
}

TEST(Restore, MutesFirstUnmutesLastAndLoadsFiltersBeforeTheirSources)
{
    AudioState target = knownState();
    // The known state has the demod output off. It is switched on here so that both outputs have
    // to be unmuted at the end.
    target.demod.on = true;
    AudioState now;
    const std::vector<ServiceCommand> c = restore_commands(target, now, false);
    // Guards the indexing below: two mutes and two unmutes are the least this restore can consist
    // of, and c.size() - 2 would wrap around on a shorter list.
    ASSERT_GE(c.size(), 4u);
    // The order is fixed on both ends: speaker then demod are muted with payload 0, and speaker
    // then demod are unmuted with payload 1. The settings go in between, so a half-restored
    // routing is not heard.
    EXPECT_EQ(AUD_SPKR_STATE, c[0].code);
    EXPECT_EQ(std::vector<uint32_t>{0}, c[0].payload);
    EXPECT_EQ(AUD_DEMOD_STATE, c[1].code);
    EXPECT_EQ(std::vector<uint32_t>{0}, c[1].payload);
    EXPECT_EQ(AUD_SPKR_STATE, c[c.size() - 2].code);
    EXPECT_EQ(std::vector<uint32_t>{1}, c[c.size() - 2].payload);
    EXPECT_EQ(AUD_DEMOD_STATE, c.back().code);
    EXPECT_EQ(std::vector<uint32_t>{1}, c.back().payload);
    // A load takes the filter's source away: every load comes before the first source.
    EXPECT_LT(lastOf(c, AUD_FILTER_LOAD), firstOf(c, AUD_FILTER_SRC));
    // What the speaker plays is chosen while it is muted.
    EXPECT_LT(firstOf(c, AUD_SPKR_TS), c.size() - 2);

    // An output that stays off is never unmuted.
    target.demod.on = false;
    // With the demod output off in the target, the list ends with the speaker's unmute, and no
    // demod unmute follows it.
    EXPECT_EQ(AUD_SPKR_STATE, restore_commands(target, now, false).back().code);
}

// Only what differs is sent: the target's own state asks for nothing, and one difference for one command.
TEST(Restore, SendsOnlyWhatChangesTheTarget)
{
    const AudioState target = knownState();
    // Not even the mutes are sent when nothing differs, so restoring the current state does not
    // interrupt the sound. Opening routes is requested too, and the routes already present add
    // nothing.
    EXPECT_TRUE(restore_commands(target, target, true).empty());

    // Two differences are made from the target: the demod's host audio switch, and the speaker
    // being off. The first calls for a command between the mutes, the second is settled by the
    // final unmute.
    AudioState now = target;
    now.demod.hostAudio = !target.demod.hostAudio;
    now.speaker.on = false;
    std::vector<uint32_t> codes;
    for (const ServiceCommand& c : restore_commands(target, now, true))
        codes.push_back(c.code);
    // Muted around the change; the speaker, off before, on at the end; the demod output stays off.
    EXPECT_EQ((std::vector<uint32_t>{AUD_SPKR_STATE, AUD_DEMOD_STATE, AUD_HOST_DEMOD, AUD_SPKR_STATE}), codes);

    // A loaded filter gets its source again, though the source was the same.
    now = target;
    // Coefficient 1 goes from -16 to -15, which is enough to require a load. The sources of the
    // two states remain equal.
    now.filters[0].coefficients[1] += 1;
    codes.clear();
    for (const ServiceCommand& c : restore_commands(target, now, false))
        if (c.code == AUD_FILTER_LOAD || c.code == AUD_FILTER_SRC)
            codes.push_back(c.code);
    // The source command must follow the load even though a plain comparison of sources finds no
    // difference, since the load itself takes the source away. Without it the filter would be left
    // unfed.
    EXPECT_EQ((std::vector<uint32_t>{AUD_FILTER_LOAD, AUD_FILTER_SRC}), codes);
}

TEST(Restore, InputRoutesAreClearedByTheirOwnChannelAndOutputRoutesOnlyOnRequest)
{
    AudioState target = knownState();
    AudioState now;
    // Against the target's routes {none, 7, none, 255}, this gives one route to clear, one to
    // change, one to leave alone and one to set.
    now.inputRoutes = {{9, 3, -1, -1}};
    now.outputRoutes.push_back(target.outputRoutes[1]); // already open
    std::vector<ServiceCommand> routes;
    for (const ServiceCommand& c : restore_commands(target, now, false))
        if (c.code == AUD_INPUT_ROUTE || c.code == AUD_OUTPUT_ROUTE)
            routes.push_back(c);
    // Route 2 is empty in both states and produces no command. No output route appears either,
    // although the target has one that is not open, because the last argument is false.
    ASSERT_EQ(3u, routes.size());
    // The word holds the route from bit 16 up, on or off in bits 8..15 and the channel in the low
    // byte. Clearing route 0 thus names channel 9, which it holds now, and not the target's
    // missing channel.
    EXPECT_EQ(std::vector<uint32_t>{0x00000009}, routes[0].payload); // route 0 gives up channel 9
    // Route 1 moves from channel 3 to 7 with this single command; channel 3 is not cleared first.
    EXPECT_EQ(std::vector<uint32_t>{0x00010107}, routes[1].payload); // route 1 takes channel 7
    EXPECT_EQ(std::vector<uint32_t>{0x000301FF}, routes[2].payload); // route 3 takes channel 255

    std::vector<ServiceCommand> opened;
    for (const ServiceCommand& c : restore_commands(target, now, true))
        if (c.code == AUD_OUTPUT_ROUTE)
            opened.push_back(c);
    ASSERT_EQ(1u, opened.size()) << "the route already open is not opened twice";
    // In the first word 0x05 is the processor and 0x02 the decimation. In the second, 0x0180 is
    // the length 384 and 0x0F is timeslot 15. The typecode and the scale follow as whole words.
    EXPECT_EQ((std::vector<uint32_t>{0x05020101, 0x01800F00, 0x123, 5}), opened[0].payload);

    std::string error;
    EXPECT_TRUE(check_routes_restorable(target, error)) << error;
    // This zero length stays in the target, so the cases below must replace it before they do
    // their own damage.
    target.outputRoutes[0].length = 0;
    EXPECT_FALSE(check_routes_restorable(target, error));
    EXPECT_NE(std::string::npos, error.find("output_routes[0]")) << error;

    // What `send AUD_OUTPUT_ROUTE` refuses is no route to open again.
    const struct {
        const char* what;
        void (*damage)(AudioState::OutRoute&);
        const char* says;
    } refused[] = {
        {"no processor", [](AudioState::OutRoute& r) { r.processor = 9; },
         "CPU (word 0 bits 31..24) 9 is out of range"},
        {"too long", [](AudioState::OutRoute& r) { r.length = 6000; }, "LENGTH 6000 is out of range"},
        {"no decimation", [](AudioState::OutRoute& r) { r.decimation = 0; }, "decimation 1..255"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        AudioState damaged = target;
        // A valid length is put back before the damage is done. The order matters: afterwards it
        // would undo the "too long" case, and without it the zero length would be at fault in the
        // others.
        damaged.outputRoutes[0].length = 96;
        c.damage(damaged.outputRoutes[0]);
        EXPECT_FALSE(check_routes_restorable(damaged, error));
        EXPECT_NE(std::string::npos, error.find("output_routes[0]: ")) << error;
        EXPECT_NE(std::string::npos, error.find(c.says)) << error;
    }
}

// ---------------------------------------------------------------------------------------------------

// A volume is an attenuation: the picture says what it means, not "volume 0" for the loudest.
TEST(RoutingGraph, NamesTheLoudestAsSuch)
{
    AudioState s = knownState();
    // Zero and 31 are the two ends of the scale. Zero gets a word of its own, while 31 is still
    // described as a distance below the loudest.
    s.speaker.volume = 0;
    s.demod.volume = 31;
    const std::string dot = routing_dot(s);
    // The doubled backslash is a literal backslash and n in the graph's text, which Graphviz turns
    // into a line break in the label.
    EXPECT_NE(std::string::npos, dot.find("label=\"speaker\\nloudest, gain 3\"")) << dot;
    EXPECT_NE(std::string::npos, dot.find("demod output\\nlevel 31 below the loudest")) << dot;
    EXPECT_EQ(std::string::npos, dot.find("volume 0")) << dot;
}

TEST(RoutingGraph, ShowsWhatFeedsWhat)
{
    AudioState s = knownState();
    // With the second route gone a single output node remains, so the expected text stays short.
    s.outputRoutes.pop_back();
    s.filters[0].haveCoefficients = false;
    // The whole text is compared, so the order counts: bus channels, timeslots by number, outputs,
    // routes and then the edges. Timeslots that take part in no connection are left out. Timeslot
    // 39 has a scaling value but is absent, because scaling is not drawn. The demod is muted, so
    // both its node and its edge are dashed.
    EXPECT_EQ("digraph audio {\n"
              "    rankdir=LR;\n"
              "    node [fontname=\"Helvetica\", fontsize=10];\n"
              "    edge [fontname=\"Helvetica\", fontsize=9];\n"
              "    chan1 [shape=cds, label=\"bus channel 7\"];\n"
              "    chan3 [shape=cds, label=\"bus channel 255\"];\n"
              "    t1 [shape=ellipse, label=\"1 STRONGARM1_TIMESLOT\\ninput route 1\"];\n"
              "    t3 [shape=ellipse, label=\"3 STRONGARM3_TIMESLOT\\ninput route 3\"];\n"
              "    t4 [shape=ellipse, label=\"4 FGENOUT0_TIMESLOT\\nfunction generator 0\"];\n"
              "    t15 [shape=box, label=\"15 FILTER0_TIMESLOT\\nfilter 0\"];\n"
              "    t18 [shape=box, label=\"18 FILTER3_TIMESLOT\\nfilter 3\"];\n"
              "    t27 [shape=ellipse, label=\"27 DIRECT_RX_TIMESLOT - Demod\\ndemod audio\"];\n"
              "    t33 [shape=ellipse, label=\"33 SLOT33_TIMESLOT\"];\n"
              "    t36 [shape=invtrapezium, label=\"36 SUMSLOT_0_TIMESLOT\\nsumming block 0, gain 3\"];\n"
              "    t38 [shape=invtrapezium, label=\"38 SUMSLOT_2_TIMESLOT\\nsumming block 2, gain 0\"];\n"
              "    speaker [shape=house, label=\"speaker\\nvolume 6 below the loudest, gain 3\"];\n"
              "    demod [shape=house, label=\"demod output\\nlevel 9 below the loudest, gain 0, host audio\\nmuted\", "
              "style=dashed];\n"
              "    route0_0 [shape=component, label=\"processor 5, channel 1\\nlength 384, decimation 2\"];\n"
              "    chan1 -> t1 [label=\"protocol 27\"];\n"
              "    chan3 -> t3 [label=\"protocol 29\"];\n"
              "    t4 -> t15;\n"
              "    t15 -> t18;\n"
              "    t15 -> t36;\n"
              "    t27 -> t36;\n"
              "    t33 -> t38;\n"
              "    t36 -> speaker;\n"
              "    t27 -> demod [style=dashed];\n"
              "    t15 -> route0_0;\n"
              "}\n",
              routing_dot(s));
}

TEST(RoutingGraph, IsWrittenByTheFilesName)
{
    TempDir dir;
    const std::string dot = routing_dot(knownState());
    std::string error;
    ASSERT_TRUE(write_routing_graph(dot, dir.path() + "/g.dot", error)) << error;
    std::ifstream in(dir.path() + "/g.dot");
    EXPECT_EQ(dot, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    // The suffix decides the format, and an unknown one is refused with the accepted ones named.
    EXPECT_FALSE(write_routing_graph(dot, dir.path() + "/g.txt", error));
    EXPECT_NE(std::string::npos, error.find("neither .svg, .png nor .dot")) << error;
    // Drawing an SVG needs the external dot program. The probe comes after the checks that do
    // without it, so those still run on a machine where the rest is skipped.
    if (std::system("dot -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "Graphviz's dot is not installed";
    ASSERT_TRUE(write_routing_graph(dot, dir.path() + "/g.svg", error)) << error;
    std::ifstream svg(dir.path() + "/g.svg");
    const std::string drawn((std::istreambuf_iterator<char>(svg)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, drawn.find("<svg")) << drawn.substr(0, 200);
    // Finding a timeslot's name shows that the graph's content was drawn, not just an empty
    // picture.
    EXPECT_NE(std::string::npos, drawn.find("FILTER0_TIMESLOT"));
}

// ---------------------------------------------------------------------------------------------------
// The words of the simulator's language, on real sessions one after the other

std::string slurp(const std::string& path)
{
    // Binary mode keeps the bytes as they are for comparing files. A file that cannot be opened
    // gives an empty string, so callers first assert that the command writing it succeeded.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns a simulator session whose normal and error output both go to one buffer in memory. The
// unique_ptr member rules out copying, so the stream and its buffer are released once.
struct Session {
    explicit Session(bool person = false)
    {
        // open_memstream keeps the addresses of both members and updates them when the stream is
        // flushed or closed. The struct must therefore stay where it was constructed.
        out = open_memstream(&text, &size);
        SimSession::Options o;
        o.quiet = true;
        o.person = person;
        o.out = out;
        o.err = out;
        session = std::make_unique<SimSession>(o);
    }
    ~Session()
    {
        // The session goes first because it holds the stream as its output. Closing the stream may
        // still update the buffer, so the buffer is freed last.
        session.reset();
        std::fclose(out);
        std::free(text);
    }
    std::string output()
    {
        // Without the flush, the text pointer and size could be out of date.
        std::fflush(out);
        // Returns what was written since the session began. A test that wants the output of one
        // command has to note the size beforehand and cut there.
        return std::string(text, size);
    }
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out;
    std::unique_ptr<SimSession> session;
};

TEST(StateWords, SaveRestoreIntoAFreshSimulatorAndSaveAgainGiveEqualFiles)
{
    TempDir dir;
    const std::string first = dir.path() + "/first.json";
    const std::string second = dir.path() + "/second.json";
    {
        // The scope ends the first session before the second is created, so the values in the
        // second file can come only from the restored document.
        Session a;
        for (const char* line :
             {"AUD_SPKR_VOL 4",       "AUD_SPKR_STATE 1",     "AUD_DEMOD_LEV 7",      "AUD_SPKR_GAIN 5",
              "AUD_HOST_DEMOD 1",     "AUD_MIC_20DB 1",       "AUD_TS10_INPUT 3",     "AUD_TS11_INPUT 1",
              "AUD_TS11_GAIN 9",      "lowpass 2 3000",       "AUD_FILTER_SRC 2 28",  "AUD_FILTER_SRC 4 17",
              "AUD_SUMSLOT_ADD 3 17", "AUD_SUMSLOT_ADD 3 35", "AUD_SUMSLOT_GAIN 3 6", "AUD_SPKR_TS 39",
              "AUD_DEMOD_TS 11",      "AUD_TS_SCALE 20 -7",   "inroute 2 9",          "route 17 3 96 4 11",
              "route 17 4 48",        "route 5 3 384"})
            ASSERT_TRUE(a.session->run(line)) << line << "\n" << a.output();
        ASSERT_TRUE(a.session->run("save " + first)) << a.output();
    }
    const Json saved = Json::parse(slurp(first));
    EXPECT_EQ(4, saved["speaker"]["volume"]);
    EXPECT_EQ(7, saved["demod"]["level"]);
    // The command's argument is not the stored code: argument 3 selects the phone for timeslot 10,
    // and 1 selects aux2 for timeslot 11.
    EXPECT_EQ("phone", saved["ts10"]["input"]);
    EXPECT_EQ("aux2", saved["ts11"]["input"]);
    EXPECT_EQ(28, saved["filters"][2]["source"]);
    EXPECT_EQ(9, saved["input_routes"][2]["channel"]);
    ASSERT_EQ(3u, saved["output_routes"].size());
    // "route 17 4 48" gives timeslot 17, channel 4 and length 48. It shares node 0 with the
    // earlier route of timeslot 17 and takes entry 1. What was not given is written as decimation
    // 1, typecode 0 and scale 0, and the group is 1 << 17 = 131072.
    EXPECT_EQ((Json{{"node", 0},
                    {"entry", 1},
                    {"timeslot", 17},
                    {"processor", 5},
                    {"channel", 4},
                    {"length", 48},
                    {"decimation", 1},
                    {"typecode", 0},
                    {"scale", 0},
                    {"group", 1u << 17},
                    {"packets", 0}}),
              saved["output_routes"][1]);
    EXPECT_EQ(96, saved["output_routes"][0]["length"]);
    EXPECT_EQ(4, saved["output_routes"][0]["decimation"]);
    {
        Session b;
        // The word "routes" asks for the output routes to be opened as well, which a plain restore
        // leaves out.
        ASSERT_TRUE(b.session->run("restore " + first + " routes")) << b.output();
        ASSERT_TRUE(b.session->run("save " + second)) << b.output();
    }
    // Comparing the files byte for byte includes each output route's node and entry, so the routes
    // must land in the same places of the table.
    EXPECT_EQ(slurp(first), slurp(second));
}

TEST(StateWords, RestoreBringsAChangedSimulatorBackAndRefusesADamagedFile)
{
    TempDir dir;
    const std::string saved = dir.path() + "/saved.json";
    const std::string again = dir.path() + "/again.json";
    const std::string damaged = dir.path() + "/damaged.json";
    Session a(true);
    for (const char* line : {"AUD_SUMSLOT_ADD 1 4", "inroute 0 5", "AUD_FILTER_SRC 1 9"})
        ASSERT_TRUE(a.session->run(line)) << a.output();
    ASSERT_TRUE(a.session->run("save " + saved)) << a.output();
    // Undoes or adds to what was saved: another member in block 1, block 0 cleared, input route 0
    // closed, route 3 opened, the filter's source removed and the speaker switched on. The restore
    // has to take away as well as add.
    for (const char* line : {"AUD_SUMSLOT_ADD 1 6", "AUD_SUMSLOT_CLR 0", "inroute 0 5 off", "inroute 3 8",
                             "AUD_FILTER_SRC 1 -1", "AUD_SPKR_STATE 1"})
        ASSERT_TRUE(a.session->run(line)) << a.output();
    ASSERT_TRUE(a.session->run("restore " + saved)) << a.output();
    ASSERT_TRUE(a.session->run("save " + again)) << a.output();
    EXPECT_EQ(slurp(saved), slurp(again));

    Json doc = Json::parse(slurp(saved));
    // The gain becomes a string, while the rest of the document remains valid.
    doc["summing"][1]["gain"] = "7";
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the restore reads it.
    std::ofstream(damaged) << doc.dump();
    // Moves the session away from the saved state. A restore that sent part of the document before
    // noticing the damage could then be seen in the next save.
    ASSERT_TRUE(a.session->run("AUD_SPKR_VOL 2")) << a.output();
    ASSERT_TRUE(a.session->run("save " + again)) << a.output();
    EXPECT_FALSE(a.session->run("restore " + damaged));
    EXPECT_NE(std::string::npos, a.output().find("summing[1].gain: an integer is needed, not a string; nothing sent"))
        << a.output();
    // Kept in memory because the next save overwrites the same file.
    const std::string before = slurp(again);
    ASSERT_TRUE(a.session->run("save " + again)) << a.output();
    EXPECT_EQ(before, slurp(again)) << "a refused restore changed the state";
}

// The words the service does not keep (length, decimation) follow each route through the table's
// evictions: a sixth route of a timeslot takes entry 4, a fifth timeslot takes the least used node.
TEST(StateWords, RouteWordsFollowTheTableThroughEvictions)
{
    TempDir dir;
    Session a;
    // Timeslot 4 takes node 0, where channels 1 to 5 fill entries 0 to 4 and channel 6 replaces
    // channel 5 in entry 4. Timeslots 6, 7 and 8 take nodes 1, 2 and 3. Timeslot 9 then replaces
    // timeslot 7 on node 2, which like node 3 has a single route. Removing channel 2 frees entry
    // 1, and channel 7 moves in.
    for (const char* line : {"route 4 1 10", "route 4 2 11", "route 4 3 12", "route 4 4 13", "route 4 5 14",
                             "route 4 6 15", "route 6 1 20", "route 6 2 21", "route 7 1 30", "route 8 1 40",
                             "route 9 1 50", "unroute 4 2", "route 4 7 16 3"})
        ASSERT_TRUE(a.session->run(line)) << line << "\n" << a.output();
    ASSERT_TRUE(a.session->run("save " + dir.path() + "/s.json")) << a.output();
    const Json routes = Json::parse(slurp(dir.path() + "/s.json"))["output_routes"];
    std::vector<std::vector<int>> got; // node, entry, timeslot, channel, length, decimation
    for (const Json& r : routes)
        got.push_back({r["node"], r["entry"], r["timeslot"], r["channel"], r["length"], r["decimation"]});
    const std::vector<std::vector<int>> expected = {
        {0, 0, 4, 1, 10, 1}, {0, 1, 4, 7, 16, 3}, {0, 2, 4, 3, 12, 1}, {0, 3, 4, 4, 13, 1}, {0, 4, 4, 6, 15, 1},
        {1, 0, 6, 1, 20, 1}, {1, 1, 6, 2, 21, 1}, {2, 0, 9, 1, 50, 1}, {3, 0, 8, 1, 40, 1},
    };
    // The lengths are all different, so a length left behind by an evicted route would show: entry
    // 4 must say 15 and not 14, and node 2 must say 50 and not 30.
    EXPECT_EQ(expected, got);
}

TEST(StateWords, StateShowsThePageOrTheDocumentAndGraphWritesDot)
{
    TempDir dir;
    Session a;
    ASSERT_TRUE(a.session->run("AUD_SUMSLOT_ADD 2 28")) << a.output();
    ASSERT_TRUE(a.session->run("state")) << a.output();
    EXPECT_NE(std::string::npos, a.output().find("  2 (timeslot 38)  gain 0  members: 28 (PN_SEQUENCE_TIMESLOT)"))
        << a.output();
    // The session's output accumulates, so the JSON begins at this offset and the page printed
    // earlier must not reach the parser.
    const size_t before = a.output().size();
    ASSERT_TRUE(a.session->run("state json")) << a.output();
    const Json j = Json::parse(a.output().substr(before));
    EXPECT_EQ(28, j["summing"][2]["members"][0]["timeslot"]);
    // The document shown on screen leaves the coefficients out.
    EXPECT_FALSE(j["filters"][0].contains("coefficients"));
    ASSERT_TRUE(a.session->run("graph " + dir.path() + "/g.dot")) << a.output();
    EXPECT_NE(std::string::npos, slurp(dir.path() + "/g.dot").find("    t28 -> t38;\n"));
    // An unknown word after the command makes it fail; it is not ignored.
    EXPECT_FALSE(a.session->run("state yaml"));
}

// ---------------------------------------------------------------------------------------------------
// The monitor: every audio message of every processor, register changes decoded, AUD_DATA summarised

TEST(Monitor, RegisterValuesAreDecoded)
{
    // Worked examples: 0x8300 has the top bit set, meaning off, and volume 3 in the high byte. In
    // a summing block, reg1 starts at timeslot 16, so 0x0003 is 16 and 17, and reg2 starts at 32,
    // so bit 3 is 35. In pcm_vol, 5 in the high byte reads as speaker gain 3 and 8 in the low byte
    // as demod gain 0. Source 63 means no timeslot, and a register without a decoding gives an
    // empty text.
    const struct {
        const char* reg;
        uint32_t value;
        const char* says;
    } cases[] = {
        {"kavoac97/mstr_vol", 0x0600, "speaker volume 6, on"},
        {"kavoac97/mstr_vol", 0x8300, "speaker volume 3, off"},
        {"kavoac97/lno_vol", 0x0007, "demod level 7, on"},
        {"kavoac97/mic_vol", 0x8040, "microphone +20 dB on"},
        {"kavoac97/lni_vol", 0x001F, "host audio to the speaker on, to the demod off"},
        {"kavoac97/pcm_vol", 0x0508, "speaker gain 3, demod gain 0"},
        {"kavoac97/rec_sel", 0x0307, "timeslot 10 from aux1, timeslot 11 from phone"},
        {"kavoac97/rec_sel", 0x0703, "timeslot 10 from phone, timeslot 11 from aux2"},
        {"kavoac97/rec_gain", 0x0902, "timeslot 10 gain 9, timeslot 11 gain 2"},
        {"kavoac97/out_slot1", 36, "the speaker plays timeslot 36"},
        {"kavoac97/out_slot2", 63, "the demod output plays no timeslot"},
        {"kavoaud/sum_s2/reg1", 0x0003, "summing block 2 takes timeslots 16 17"},
        {"kavoaud/sum_s0/reg2", 0x0008, "summing block 0 takes timeslots 35"},
        {"kavoaud/sum_s3/gain", 5, "summing block 3 gain 5"},
        {"kavoaud/filters/f4_slot", 63, "filter 4 fed from no timeslot"},
        {"kavoaud/filters/f4_slot", 28, "filter 4 fed from timeslot 28"},
        {"kavoac97/gp", 0x100, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.says, describe_register(c.reg, c.value)) << c.reg << " " << c.value;
}

// All events after `after`, polled until `done` holds for them (a safety net bounds the wait).
Json pollUntil(SimSession& s, uint64_t after, const std::function<bool(const Json&)>& done)
{
    // The events of successive replies are collected here, and the callback sees the whole
    // collection each time. It must reset its own counters on entry, or earlier events would be
    // counted again.
    Json events = Json::array();
    wait_until([&] {
        const Json reply = Json::parse(s.monitorEvents(after));
        for (const Json& e : reply["events"])
            events.push_back(e);
        // Moving on to the reply's next position keeps an event from being collected twice.
        after = reply["next"];
        return done(events);
    });
    // A wait that ran out is not reported here. The caller gets what has arrived and its own
    // expectations have to fail.
    return events;
}

// A monitor that was sent 808 commands more than it keeps, numbered 1.. in their second word.
class MonitorFlood : public ::testing::Test {
protected:
    // With 808 more than the capacity, numbers 1 to 808 are lost and 809 is the oldest one kept.
    static constexpr size_t flood = BusMonitor::kKept + 808;

    void SetUp() override
    {
        Dispatcher* sender = simbus::openEndpoint(PROTOCOL_L1RX);
        for (uint32_t i = 1; i <= flood; ++i) {
            BusMessage m(FPGA_BUS, uint32_t(AUDIO_SYSTEM) << 24 | AUD_TS_SCALE, {3, i});
            // The second word is the running number, so a test can recognise an individual event
            // and check order and completeness. A failed assertion in SetUp keeps the test body
            // from running.
            ASSERT_EQ(0, sender->send(m.hdr(), 0)) << i;
        }
        // Waits until the bus has delivered the messages, so that the tests see a finished flood
        // and the counts are exact.
        ASSERT_TRUE(simbus::waitIdle(20000));
        simbus::closeEndpoint(sender);
    }

    // The order of declaration matters: the bank needs the directory and the monitor needs the
    // bank, and they are destroyed in reverse. Being members, they exist before SetUp runs, so the
    // monitor takes in the flood from its first message.
    TempDir dir;
    RegisterBank bank{dir.path()};
    BusMonitor monitor{bank};
};

// A flood beyond what the monitor keeps: the oldest events go, and a client that asks for them is told
// how many it missed; the bus is not held up.
TEST_F(MonitorFlood, KeepsTheLatestEventsAndCountsWhatItDropped)
{
    const Json reply = Json::parse(monitor.poll(0));
    EXPECT_EQ(808, reply["dropped"]);
    ASSERT_EQ(BusMonitor::kKept, reply["events"].size());
    EXPECT_EQ((Json{3, 809}), reply["events"][0]["words"]);
    EXPECT_EQ(FPGA_BUS, reply["events"][0]["dst"]);
    EXPECT_EQ((Json{3, flood}), reply["events"][BusMonitor::kKept - 1]["words"]);
    // Nothing else was sent, so the event positions coincide with the running numbers.
    EXPECT_EQ(flood, reply["next"]);
    // The loss is confined to the monitor's own store; the bus itself must not have dropped a
    // message.
    EXPECT_EQ(0u, simbus::droppedMessages());
    // Asked from where it left off, nothing is missed.
    const Json again = Json::parse(monitor.poll(reply["next"]));
    EXPECT_EQ(0, again["dropped"]);
    EXPECT_TRUE(again["events"].empty());
}

// What a client that fell behind by more than the ring is owed comes in pages that each fit one reply
// packet: the drop count with the first, then every kept event once, in order.
TEST_F(MonitorFlood, AClientFarBehindGetsItsDropsAndThenEveryKeptEventInPages)
{
    const size_t page = 64 * 1024;
    uint64_t after = 0;
    uint64_t dropped = 0;
    uint32_t expected = 809; // the oldest kept
    int pages = 0;
    for (bool more = true; more; ++pages) {
        // Bounds the loop should "more" stay true or the position not advance.
        ASSERT_LT(pages, 1000);
        const std::string text = monitor.poll(after, page);
        // A page may go a little beyond the requested size, and the extra 1024 bytes are that
        // allowance.
        EXPECT_LT(text.size(), page + 1024) << "a page larger than asked for";
        // The limit is 65535 words of four bytes, or 262140 bytes.
        EXPECT_LT(text.size(), size_t(0xFFFF * 4)) << "a page no reply packet carries";
        const Json reply = Json::parse(text);
        // Adding up over the pages would reveal a drop count that is repeated with a later page.
        dropped += reply["dropped"].get<uint64_t>();
        EXPECT_EQ(flood, reply["latest"]);
        for (const Json& e : reply["events"])
            EXPECT_EQ((Json{3, expected++}), e["words"]);
        after = reply["next"];
        more = reply["more"];
    }
    EXPECT_EQ(808u, dropped) << "the drops are counted once, with the first page";
    // The counter was raised once for each event shown, starting at 809, so after the last event
    // it is one past the flood's size.
    EXPECT_EQ(flood + 1, expected) << "an event was missed or shown twice";
    EXPECT_GT(pages, 1);
    EXPECT_EQ(flood, after);
}

TEST(Monitor, ShowsEveryCommandInOrderWithTheRegistersItChanged)
{
    Session a;
    // Skips the events from the session's own start, and this first poll also sets the monitor
    // going before the commands are run.
    const uint64_t start = Json::parse(a.session->monitorEvents(0))["next"];
    for (const char* line : {"AUD_SPKR_VOL 6", "AUD_SPKR_STATE 1", "AUD_SUMSLOT_ADD 2 17", "AUD_TS_SCALE 3 9"})
        ASSERT_TRUE(a.session->run(line)) << a.output();
    // Writes a register directly. It must show as a register change without adding a command to
    // the list.
    ASSERT_TRUE(a.session->run("set gp 0x7")) << a.output();
    std::vector<std::string> commands;
    std::set<std::string> registers;
    pollUntil(*a.session, start, [&](const Json& events) {
        // This callback runs again on the full collection at each poll, so both results are
        // rebuilt from nothing.
        commands.clear();
        registers.clear();
        for (const Json& e : events) {
            if (e["kind"] == "command") {
                EXPECT_EQ(simbus::serviceCpu(), e["dst"]);
                std::string line = e["command"].get<std::string>();
                for (const Json& w : e["words"])
                    line += " " + std::to_string(w.get<uint32_t>());
                commands.push_back(line);
            } else if (e["kind"] == "register") {
                const std::string meaning = e["meaning"];
                registers.insert(e["register"].get<std::string>() + " " + std::to_string(e["old"].get<uint32_t>()) +
                                 " " + std::to_string(e["new"].get<uint32_t>()) +
                                 (meaning.empty() ? "" : ": " + meaning));
            }
        }
        // Commands and register changes may arrive in different replies, so both counts are
        // awaited. The commands are compared in order, the registers as a set.
        return commands.size() >= 4 && registers.size() >= 3;
    });
    EXPECT_EQ(
        (std::vector<std::string>{"AUD_SPKR_VOL 6", "AUD_SPKR_STATE 1", "AUD_SUMSLOT_ADD 2 17", "AUD_TS_SCALE 3 9"}),
        commands);
    // A value that changed twice between two looks shows as one change.
    EXPECT_EQ(
        (std::set<std::string>{"kavoac97/mstr_vol 32768 1536: speaker volume 6, on",
                               "kavoaud/sum_s2/reg1 0 2: summing block 2 takes timeslots 17", "kavoac97/gp 256 7"}),
        registers);
}

// The monitor's taps cost the bus a copy of every audio message: they run while a client that polled
// them is connected, and end with the last one's going. The session's own monitor stays.
TEST(Monitor, ItsTapsEndWithTheLastClientThatPolledIt)
{
    Session a;
    SimSession& s = *a.session;
    // Nothing but the monitor takes the control commands of this processor.
    constexpr uint8_t kCpu = FPGA_BUS;
    const uint32_t word = uint32_t(AUDIO_SYSTEM) << 24 | AUD_SPKR_STATE;
    // A wait of zero is an immediate look at whether the bus has a taker for this word.
    auto tapped = [&] { return simbus::waitForSubscription(kCpu, word, 0); };
    std::set<uint64_t> connected{1, 2};
    // The session asks this function whether a client is still there. It reads the set by
    // reference, so adding and erasing below takes effect at once.
    s.setClientPresence([&](uint64_t client) { return connected.count(client) != 0; });
    auto poll = [&](uint64_t client) {
        // The requester tells the session on whose behalf the poll is made. It is put back to 0,
        // which stands for the session itself.
        s.setRequester(client);
        const Json reply = Json::parse(s.monitorEvents(0));
        s.setRequester(0);
        return reply.contains("events");
    };
    auto depart = [&](uint64_t client) {
        // The client is removed from the set before the session is told, so that a presence check
        // made during the notice already finds it gone.
        connected.erase(client);
        s.clientDeparted(client);
    };
    // No taps may exist before the first poll, otherwise the later checks would prove nothing.
    ASSERT_FALSE(tapped());

    ASSERT_TRUE(poll(1));
    ASSERT_TRUE(poll(2));
    ASSERT_TRUE(poll(1));
    EXPECT_TRUE(tapped());
    // Client 1 polled twice but leaves once, and client 2 alone keeps the taps running. Clients
    // are counted, not polls.
    depart(1);
    EXPECT_TRUE(tapped()) << "the taps ended while a client still polls them";
    depart(2);
    EXPECT_TRUE(simbus::waitForSubscriptionGone(kCpu, word, 0)) << "the taps outlived the last client";

    // Polled again, the monitor starts afresh; a client that went while its poll was answered leaves
    // nothing running.
    connected.insert(3);
    ASSERT_TRUE(poll(3));
    EXPECT_TRUE(tapped());
    depart(3);
    EXPECT_FALSE(tapped());
    // Client 4 was never put in the connected set, which imitates a client that went away during
    // its poll. It is answered, yet the taps must not stay.
    ASSERT_TRUE(poll(4));
    EXPECT_FALSE(tapped()) << "a departed client's poll left the taps running";

    // The session's own (no client asked) runs until the session ends, whoever comes and goes.
    ASSERT_TRUE(poll(0));
    connected.insert(5);
    ASSERT_TRUE(poll(5));
    // Client 5 is the only connected client, so without the session's own poll before it the taps
    // would end here.
    depart(5);
    EXPECT_TRUE(tapped());
}

TEST(Monitor, SummarisesAudioDataPerStreamInsteadOfALineABlock)
{
    Session a;
    const uint64_t start = Json::parse(a.session->monitorEvents(0))["next"];
    ASSERT_TRUE(a.session->run("route 4 9 48")) << a.output();
    ASSERT_TRUE(a.session->run("frames 4 10 48")) << a.output();
    uint64_t packets = 0, samples = 0;
    size_t dataLines = 0;
    pollUntil(*a.session, start, [&](const Json& events) {
        // Totals start again at each call, because the callback is given the events from the
        // beginning.
        packets = samples = dataLines = 0;
        for (const Json& e : events) {
            dataLines += e["command"] == "AUD_DATA" ? 1 : 0;
            // Selects the one stream under test. Its figures are summed because a stream's packets
            // may be spread over more than one summary.
            if (e["kind"] == "data" && e["channel"] == 9 && e["slot"] == 4) {
                EXPECT_EQ("AUD_DATA", e["command"]);
                EXPECT_EQ(5, e["dst"]);
                packets += e["packets"].get<uint64_t>();
                samples += e["samples"].get<uint64_t>();
            }
        }
        return packets >= 10;
    });
    EXPECT_EQ(10u, packets);
    // 10 packets of 48 samples make 480.
    EXPECT_EQ(480u, samples);
    // One line would do for ten packets; two are allowed in case a summary falls due in the
    // middle.
    EXPECT_LE(dataLines, 2u) << "a line a block, not a summary";
}

// ---------------------------------------------------------------------------------------------------
// top: the routes' figures over the last second or so

TEST(Top, GivesEachRoutesRateLevelAndLastTimeStampAndEachInputRoutesBlocks)
{
    Session a;
    // The output route carries channel 7 too: only what clients send to the service counts for input.
    for (const char* line :
         {"route 4 7 48", "frames 4 2 48 tone", "inroute 1 7", "data 7 1 2 3", "data 7 4 5", "data 7 6"})
        ASSERT_TRUE(a.session->run(line)) << line << "\n" << a.output();
    Json figures;
    ASSERT_TRUE(wait_until([&] {
        figures = Json::parse(a.session->routeFigures());
        // The figures are polled until packets show up in the rate, since the frames are not
        // necessarily counted when the command returns.
        return figures["output_routes"].size() == 1 && figures["output_routes"][0]["packets_per_second"] > 0;
    }));
    const double seconds = figures["seconds"];
    const Json& out = figures["output_routes"][0];
    EXPECT_EQ(4, out["timeslot"]);
    EXPECT_EQ(7, out["channel"]);
    // The length of the measured period varies from run to run, so the rate is multiplied by it to
    // get the count back: 2 packets, and below 2 * 48 = 96 samples.
    EXPECT_NEAR(2.0, out["packets_per_second"].get<double>() * seconds, 1e-6);
    EXPECT_NEAR(96.0, out["samples_per_second"].get<double>() * seconds, 1e-6);
    // A tone at half of full scale: its peak is 6.02 dB below full scale, its RMS 3.01 dB further down.
    EXPECT_NEAR(-6.02, out["peak_dbfs"].get<double>(), 0.01);
    EXPECT_NEAR(-9.03, out["rms_dbfs"].get<double>(), 0.01);
    const std::vector<PacketLog::Packet> got = a.session->packets().since(0);
    ASSERT_FALSE(got.empty());
    // The stamp in the figures must be that of the last packet the session itself received.
    EXPECT_EQ(got.back().timestamp, out["last_timestamp"]);

    const Json& in = figures["input_routes"][1];
    EXPECT_EQ(7, in["channel"]);
    // Three data commands are three blocks, however many values each one carries.
    EXPECT_NEAR(3.0, in["blocks_per_second"].get<double>() * seconds, 1e-6);
    EXPECT_EQ(3, in["datagrams"]);
    EXPECT_TRUE(figures["input_routes"][0]["channel"].is_null());
    // A route without a channel is still listed, with a null channel and a rate of zero, so an
    // index in the array remains the route's number.
    EXPECT_EQ(0, figures["input_routes"][0]["blocks_per_second"]);
}

// Every asker's figures cover the time since it last asked, whoever else asks meanwhile (the panel asks
// several times a second): a route whose packets came a moment ago shows its rate to each.
TEST(Top, EachAskerSeesWhatPassedSinceItLastAsked)
{
    Session a;
    auto figuresFor = [&](uint64_t asker) {
        a.session->setRequester(asker);
        const Json figures = Json::parse(a.session->routeFigures());
        a.session->setRequester(0);
        return figures;
    };
    constexpr uint64_t kPanel = 1, kTop = 2;
    // These first questions start a period for each of the two askers, before any route exists.
    // Their results are not needed.
    figuresFor(kPanel);
    figuresFor(kTop);
    for (const char* line : {"route 4 7 48", "frames 4 2 48 tone"})
        ASSERT_TRUE(a.session->run(line)) << line << "\n" << a.output();
    // Waits on the tables and not on the figures, so that no figures are asked for while the
    // packets are still on their way.
    ASSERT_TRUE(wait_until([&] {
        const Json tables = Json::parse(a.session->routeTables());
        return tables["output_routes"].size() == 1 && tables["output_routes"][0]["packets"] == 2;
    }));
    // The panel asks first, and the second asker must still get both packets. With one period
    // shared between them, the second would see a rate of zero.
    for (uint64_t asker : {kPanel, kTop}) {
        SCOPED_TRACE(asker);
        const Json figures = figuresFor(asker);
        ASSERT_EQ(1u, figures["output_routes"].size()) << figures.dump();
        const Json& out = figures["output_routes"][0];
        EXPECT_NEAR(2.0, out["packets_per_second"].get<double>() * figures["seconds"].get<double>(), 1e-6);
        EXPECT_NEAR(-6.02, out["peak_dbfs"].get<double>(), 0.01);
    }
    // Asked again at once: nothing passed since.
    const Json again = figuresFor(kPanel);
    // With no packet in the new period the rate is 0, but the peak is null, since there are no
    // samples to measure and 0 dB would mean full scale.
    EXPECT_EQ(0, again["output_routes"][0]["packets_per_second"]);
    EXPECT_TRUE(again["output_routes"][0]["peak_dbfs"].is_null());
    EXPECT_EQ(0, again["output_routes"][0]["dropped"]);
}

} // namespace
