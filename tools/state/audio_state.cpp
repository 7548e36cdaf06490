// Decoding the registers and route tables into one state, its document and page, and the way back.
#include "audio_state.h"

#include "codec_fields.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "audio.h"
#include "register_bank.h"
#include "replacing_file.h"
#include "route_packing.h"
#include "sim_checks.h"
#include "timeslot_names.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kFormat = "audio-state";
constexpr int kVersion = 1;
// Deeper than any document of ours: a hostile file is refused before it is built in memory.
constexpr int kMaxDepth = 8;
constexpr size_t kMaxOutputRoutes = 20; // four nodes of five routes

const char* inputName(int code, bool ts11)
{
    switch (code) {
    case 0:
        return "mic";
    case 3:
        return ts11 ? "aux2" : "aux1";
    case 7:
        return "phone";
    default:
        return "other";
    }
}

std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

// ---------------------------------------------------------------------------------------------------
// Reading JSON with the key and the reason of every refusal

class Refused : public std::exception {
public:
    explicit Refused(std::string why) : why_(std::move(why)) {}
    const char* what() const noexcept override { return why_.c_str(); }

private:
    std::string why_;
};

std::string kind(const Json& v)
{
    if (v.is_string())
        return "a string";
    if (v.is_boolean())
        return "a boolean";
    if (v.is_null())
        return "null";
    if (v.is_array())
        return "an array";
    if (v.is_object())
        return "an object";
    if (v.is_number_float())
        return "a fraction";
    return "a number";
}

const Json& member(const Json& object, const std::string& path, const char* key)
{
    const std::string at = path.empty() ? key : path + "." + key;
    if (!object.is_object())
        throw Refused(path + ": an object is needed, not " + kind(object));
    auto it = object.find(key);
    if (it == object.end())
        throw Refused(at + ": missing");
    return *it;
}

std::string join(const std::string& path, const char* key) { return path.empty() ? key : path + "." + key; }
std::string item(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

int64_t integer(const Json& v, const std::string& at, int64_t lo, int64_t hi)
{
    if (!v.is_number_integer())
        throw Refused(at + ": an integer is needed, not " + kind(v));
    int64_t n;
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max()))
            throw Refused(at + ": " + std::to_string(u) + " is out of range " + std::to_string(lo) + ".." +
                          std::to_string(hi));
        n = int64_t(u);
    } else {
        n = v.get<int64_t>();
    }
    if (n < lo || n > hi)
        throw Refused(at + ": " + std::to_string(n) + " is out of range " + std::to_string(lo) + ".." +
                      std::to_string(hi));
    return n;
}

int64_t integerAt(const Json& o, const std::string& path, const char* key, int64_t lo, int64_t hi)
{
    return integer(member(o, path, key), join(path, key), lo, hi);
}

// A value that a service command takes as it stands: checked by the same field check that `send` applies
// to that command's word, so that a document takes what a person may send and nothing else.
int64_t sent_at(const Json& o, const std::string& path, const char* key, uint32_t code, int word, int shift = 0)
{
    const FieldCheck* f = find_field(code, word, shift);
    const std::string at = join(path, key);
    const int64_t n =
        integer(member(o, path, key), at, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    if (f && !field_accepts(*f, n))
        throw Refused(at + ": " + std::to_string(n) + " is out of range " + field_range(*f));
    return n;
}

// As sent_at, for a value whose "none" the document writes as null (-1): the words the command takes for
// none are no numbers of the document.
int64_t sent_or_null_at(const Json& o, const std::string& path, const char* key, uint32_t code, int word)
{
    if (member(o, path, key).is_null())
        return -1;
    const FieldCheck* f = find_field(code, word);
    if (!f)
        return sent_at(o, path, key, code, word);
    FieldCheck numbers = *f;
    numbers.also.clear();
    const std::string at = join(path, key);
    const int64_t n =
        integer(member(o, path, key), at, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    if (!field_accepts(numbers, n))
        throw Refused(at + ": " + std::to_string(n) + " is out of range " + field_range(numbers) + " (null for none)");
    return n;
}

// The keys that say where an element belongs ("filter": 3) must agree with where it is: a document
// whose element 0 says filter 11 is not applied as filter 0 in silence. A key left out is taken from
// the position.
void position_at(const Json& o, const std::string& path, const char* key, int64_t expected)
{
    if (!o.is_object() || !o.contains(key))
        return;
    const std::string at = join(path, key);
    const int64_t n = integer(o[key], at, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    if (n != expected)
        throw Refused(at + ": " + std::to_string(n) + " contradicts its position (" + std::to_string(expected) +
                      " belongs there)");
}

// An integer, or null for none (-1).
int64_t optionalAt(const Json& o, const std::string& path, const char* key, int64_t lo, int64_t hi)
{
    const Json& v = member(o, path, key);
    return v.is_null() ? -1 : integer(v, join(path, key), lo, hi);
}

bool booleanAt(const Json& o, const std::string& path, const char* key)
{
    const Json& v = member(o, path, key);
    if (!v.is_boolean())
        throw Refused(join(path, key) + ": true or false is needed, not " + kind(v));
    return v.get<bool>();
}

const Json& arrayAt(const Json& o, const std::string& path, const char* key, size_t lo, size_t hi)
{
    const Json& v = member(o, path, key);
    const std::string at = join(path, key);
    if (!v.is_array())
        throw Refused(at + ": an array is needed, not " + kind(v));
    if (v.size() < lo || v.size() > hi)
        throw Refused(at + ": " + std::to_string(v.size()) + " elements, " +
                      (lo == hi ? std::to_string(lo) : std::to_string(lo) + ".." + std::to_string(hi)) + " are needed");
    return v;
}

constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

Json parseBounded(const std::string& text)
{
    if (text.size() > kMaxDocumentBytes)
        throw Refused("the file is larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
    // Where the reader is (each open object or array, innermost last) and the keys each object has had:
    // a key given twice would otherwise have its last value win in silence.
    struct Open {
        bool array = false;
        std::string path;
        std::vector<std::string> keys;
        std::string key;  // an object's latest key
        size_t index = 0; // an array's elements so far
    };
    std::vector<Open> open;
    auto childPath = [&open]() -> std::string {
        if (open.empty())
            return std::string();
        const Open& parent = open.back();
        return parent.array ? item(parent.path, parent.index) : join(parent.path, parent.key.c_str());
    };
    Json::parser_callback_t checks = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
        if (depth > kMaxDepth)
            throw Refused("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
        case Event::array_start: {
            Open o;
            o.array = event == Event::array_start;
            o.path = childPath();
            open.push_back(std::move(o));
            break;
        }
        case Event::object_end:
        case Event::array_end:
            if (!open.empty())
                open.pop_back();
            if (!open.empty() && open.back().array)
                ++open.back().index;
            break;
        case Event::key:
            if (!open.empty() && parsed.is_string()) {
                Open& o = open.back();
                o.key = parsed.get<std::string>();
                if (std::find(o.keys.begin(), o.keys.end(), o.key) != o.keys.end())
                    throw Refused((o.path.empty() ? std::string() : o.path + ": ") + "the key \"" + o.key +
                                  "\" is given twice");
                o.keys.push_back(o.key);
            }
            break;
        case Event::value:
            if (!open.empty() && open.back().array)
                ++open.back().index;
            break;
        }
        return true;
    };
    try {
        return Json::parse(text, checks);
    } catch (const Json::parse_error& e) {
        throw Refused(std::string("no JSON document: ") + e.what());
    }
}

void readOutputRoutes(const Json& list, const std::string& at, std::vector<AudioState::OutRoute>& out)
{
    out.clear();
    for (size_t i = 0; i < list.size(); ++i) {
        const Json& r = list[i];
        const std::string p = item(at, i);
        AudioState::OutRoute o;
        o.node = int(integerAt(r, p, "node", 0, 3));
        o.entry = int(integerAt(r, p, "entry", 0, 4));
        o.timeslot = int(integerAt(r, p, "timeslot", 0, OUTROUTE_TIMESLOTS - 1));
        o.processor = int(integerAt(r, p, "processor", 0, 255));
        o.channel = int(integerAt(r, p, "channel", 0, 255));
        o.length = int(integerAt(r, p, "length", 0, 0xFFFF));
        o.decimation = int(integerAt(r, p, "decimation", 0, 255));
        o.typecode = uint32_t(integerAt(r, p, "typecode", 0, 0xFFFFFF));
        o.scale = int32_t(integerAt(r, p, "scale", kI32Min, kI32Max));
        o.group = uint32_t(integerAt(r, p, "group", 0, 0xFFFFFFFFll));
        o.packets = uint64_t(integerAt(r, p, "packets", 0, std::numeric_limits<int64_t>::max()));
        out.push_back(o);
    }
}

void readRouteTables(const Json& doc, AudioState& s)
{
    const Json& scaling = arrayAt(doc, "", "scaling", 40, 40);
    for (size_t i = 0; i < 40; ++i)
        s.scaling[i] = int32_t(integer(scaling[i], item("scaling", i), kI32Min, kI32Max));
    const Json& inputs = arrayAt(doc, "", "input_routes", 4, 4);
    for (size_t i = 0; i < 4; ++i) {
        position_at(inputs[i], item("input_routes", i), "route", int64_t(i));
        position_at(inputs[i], item("input_routes", i), "protocol", int64_t(26 + i));
        s.inputRoutes[i] = int(optionalAt(inputs[i], item("input_routes", i), "channel", 0, 255));
    }
    readOutputRoutes(arrayAt(doc, "", "output_routes", 0, kMaxOutputRoutes), "output_routes", s.outputRoutes);
}

Json outputRoutesJson(const std::vector<AudioState::OutRoute>& routes)
{
    Json list = Json::array();
    for (const AudioState::OutRoute& r : routes)
        list.push_back({{"node", r.node},
                        {"entry", r.entry},
                        {"timeslot", r.timeslot},
                        {"processor", r.processor},
                        {"channel", r.channel},
                        {"length", r.length},
                        {"decimation", r.decimation},
                        {"typecode", r.typecode},
                        {"scale", r.scale},
                        {"group", r.group},
                        {"packets", r.packets}});
    return list;
}

Json nullable(int v) { return v < 0 ? Json(nullptr) : Json(v); }

} // namespace

// ---------------------------------------------------------------------------------------------------

std::string timeslot_name(uint32_t t, int ts10Code, int ts11Code)
{
    if (t == 63)
        return "<NONE>";
    if (t == 10 || t == 11) {
        const int code = t == 10 ? ts10Code : ts11Code;
        const char* which = t == 10 ? "CODEC0_TIMESLOT (AC-97 0 - " : "CODEC1_TIMESLOT (AC-97 1 - ";
        switch (code) {
        case 0:
            return std::string(which) + "Mic)";
        case 3:
            return std::string(which) + (t == 10 ? "Audio In 1)" : "Audio In 2)");
        case 7:
            return std::string(which) + "Phone)";
        default:
            return std::string(which) + hex(uint32_t(code)) + ")";
        }
    }
    return t < 40 ? TIMESLOT_NAMES[t] : "None";
}

bool register_values(const RegisterList& registers, RegisterValues& out, std::string& error)
{
    for (const auto& r : registers) {
        if (RegisterBank::isCoefficientFile(r.first)) {
            std::array<uint32_t, 35> c{};
            if (r.second.words.size() < c.size()) {
                error = r.first + ": fewer than 35 coefficient words";
                return false;
            }
            std::copy(r.second.words.begin(), r.second.words.begin() + c.size(), c.begin());
            out.coefficients[RegisterBank::filterIndex(r.first)] = c;
        } else {
            out.values[r.first] = r.second.value;
        }
    }
    for (const std::string& name : RegisterBank::names())
        if (!RegisterBank::isCoefficientFile(name) && !out.values.count(name)) {
            error = "the simulator did not show register " + name;
            return false;
        }
    return true;
}

bool decode_state(const RegisterValues& regs, const std::string& routesJson, AudioState& s, std::string& error)
{
    auto reg = [&](const std::string& name) {
        auto it = regs.values.find(name);
        return it == regs.values.end() ? 0u : it->second;
    };
    const uint32_t mstr = reg("kavoac97/mstr_vol");
    const uint32_t lno = reg("kavoac97/lno_vol");
    const uint32_t pcm = reg("kavoac97/pcm_vol");
    const uint32_t lni = reg("kavoac97/lni_vol");
    const uint32_t recSel = reg("kavoac97/rec_sel");
    const uint32_t recGain = reg("kavoac97/rec_gain");

    // pcm_vol holds attenuation from the 0 dB point 8.
    s.speaker.on = CODEC_MUTE.of(mstr) == 0;
    s.speaker.volume = int(CODEC_LEFT_FIVE.of(mstr));
    s.speaker.gain = 8 - int(CODEC_LEFT_FIVE.of(pcm));
    s.speaker.timeslot = reg("kavoac97/out_slot1");
    s.speaker.hostAudio = CODEC_LEFT_FIVE.of(lni) == 0;
    s.demod.on = CODEC_MUTE.of(lno) == 0;
    s.demod.volume = int(CODEC_RIGHT_FIVE.of(lno));
    s.demod.gain = 8 - int(CODEC_RIGHT_FIVE.of(pcm));
    s.demod.timeslot = reg("kavoac97/out_slot2");
    s.demod.hostAudio = CODEC_RIGHT_FIVE.of(lni) == 0;
    s.micBoost = CODEC_MIC_BOOST.of(reg("kavoac97/mic_vol")) != 0;
    s.ts10.code = int(CODEC_TS10_INPUT.of(recSel));
    s.ts10.gain = int(CODEC_TS10_GAIN.of(recGain));
    s.ts11.code = int(CODEC_TS11_INPUT.of(recSel));
    s.ts11.gain = int(CODEC_TS11_GAIN.of(recGain));

    for (int b = 0; b < 4; ++b) {
        AudioState::Summing& sum = s.summing[size_t(b)];
        sum.gain = int(reg(RegisterBank::sumGain(b)));
        sum.members.clear();
        for (int t = 0; t < 36; ++t)
            if (reg(RegisterBank::sumReg(b, t / 16)) & (1u << (t % 16)))
                sum.members.push_back(t);
    }
    for (int f = 0; f < 12; ++f) {
        AudioState::Filter& filter = s.filters[size_t(f)];
        const uint32_t src = reg(RegisterBank::filterSlot(f));
        filter.source = src == 63 ? -1 : int(src);
        auto c = regs.coefficients.find(f);
        filter.haveCoefficients = c != regs.coefficients.end();
        if (filter.haveCoefficients)
            for (size_t k = 0; k < 35; ++k)
                filter.coefficients[k] = int32_t(c->second[k]);
    }

    try {
        readRouteTables(parseBounded(routesJson), s);
    } catch (const std::exception& e) {
        error = std::string("the simulator's route tables: ") + e.what();
        return false;
    }
    return true;
}

std::string state_document(const AudioState& s, bool withCoefficients)
{
    auto name = [&](uint32_t t) { return timeslot_name(t, s.ts10.code, s.ts11.code); };
    auto output = [&](const AudioState::Output& o, const char* levelKey) {
        return Json{{"on", o.on},
                    {levelKey, o.volume},
                    {"gain", o.gain},
                    {"timeslot", o.timeslot},
                    {"timeslot_name", name(o.timeslot)},
                    {"host_audio", o.hostAudio}};
    };
    auto input = [&](const AudioState::Input& in, bool ts11) {
        // The input as AUD_TS10_INPUT / AUD_TS11_INPUT number it; the register's code stays beside it.
        const int number = in.code == 0 ? AUD_MIC
            : in.code == 3              ? (ts11 ? AUD_AUX2 : AUD_AUX1)
            : in.code == 7              ? AUD_PHONE
                                        : -1;
        return Json{{"input", inputName(in.code, ts11)},
                    {"input_number", number < 0 ? Json() : Json(number)},
                    {"input_code", in.code},
                    {"gain", in.gain}};
    };
    Json doc;
    doc["format"] = kFormat;
    doc["version"] = kVersion;
    doc["speaker"] = output(s.speaker, "volume");
    doc["demod"] = output(s.demod, "level");
    doc["microphone"] = {{"boost_20db", s.micBoost}};
    doc["ts10"] = input(s.ts10, false);
    doc["ts11"] = input(s.ts11, true);
    Json summing = Json::array();
    for (int b = 0; b < 4; ++b) {
        Json members = Json::array();
        for (int t : s.summing[size_t(b)].members)
            members.push_back({{"timeslot", t}, {"name", name(uint32_t(t))}});
        summing.push_back(
            {{"block", b}, {"timeslot", 36 + b}, {"gain", s.summing[size_t(b)].gain}, {"members", members}});
    }
    doc["summing"] = summing;
    Json filters = Json::array();
    for (int f = 0; f < 12; ++f) {
        const AudioState::Filter& filter = s.filters[size_t(f)];
        Json j{{"filter", f},
               {"timeslot", 15 + f},
               {"source", nullable(filter.source)},
               {"source_name", filter.source < 0 ? Json(nullptr) : Json(name(uint32_t(filter.source)))}};
        if (withCoefficients && filter.haveCoefficients)
            j["coefficients"] = filter.coefficients;
        filters.push_back(j);
    }
    doc["filters"] = filters;
    doc["scaling"] = s.scaling;
    Json inputs = Json::array();
    for (int r = 0; r < 4; ++r)
        inputs.push_back({{"route", r}, {"protocol", 26 + r}, {"channel", nullable(s.inputRoutes[size_t(r)])}});
    doc["input_routes"] = inputs;
    doc["output_routes"] = outputRoutesJson(s.outputRoutes);
    return doc.dump(2) + "\n";
}

bool parse_state_document(const std::string& text, AudioState& s, std::string& error)
{
    try {
        const Json doc = parseBounded(text);
        if (!doc.is_object())
            throw Refused("no state document: an object is needed, not " + kind(doc));
        const Json& format = member(doc, "", "format");
        if (!format.is_string() || format.get<std::string>() != kFormat)
            throw Refused(std::string("format: no state document (\"") + kFormat + "\" is needed)");
        const Json& version = member(doc, "", "version");
        if (!version.is_number_integer() || version.get<int64_t>() != kVersion)
            throw Refused("version: " + version.dump() + " is not a version this program reads (" +
                          std::to_string(kVersion) + ")");

        struct OutputCodes {
            uint32_t level, gain, timeslot;
        };
        auto output = [&](const char* key, const char* levelKey, const OutputCodes& codes, AudioState::Output& o) {
            const Json& j = member(doc, "", key);
            o.on = booleanAt(j, key, "on");
            o.volume = int(sent_at(j, key, levelKey, codes.level, 0));
            o.gain = int(sent_at(j, key, "gain", codes.gain, 0));
            o.timeslot = uint32_t(sent_at(j, key, "timeslot", codes.timeslot, 0));
            o.hostAudio = booleanAt(j, key, "host_audio");
        };
        output("speaker", "volume", {AUD_SPKR_VOL, AUD_SPKR_GAIN, AUD_SPKR_TS}, s.speaker);
        output("demod", "level", {AUD_DEMOD_LEV, AUD_DEMOD_GAIN, AUD_DEMOD_TS}, s.demod);
        s.micBoost = booleanAt(member(doc, "", "microphone"), "microphone", "boost_20db");

        auto input = [&](const char* key, bool ts11, AudioState::Input& in) {
            const Json& j = member(doc, "", key);
            const Json& name = member(j, key, "input");
            const std::string at = join(key, "input");
            if (!name.is_string())
                throw Refused(at + ": a name is needed, not " + kind(name));
            const std::string n = name.get<std::string>();
            if (n == "mic")
                in.code = 0;
            else if (n == (ts11 ? "aux2" : "aux1"))
                in.code = 3;
            else if (n == "phone")
                in.code = 7;
            else
                throw Refused(at + ": '" + n + "' is no input the service can select (mic, " +
                              (ts11 ? "aux2" : "aux1") + ", phone)");
            in.gain = int(sent_at(j, key, "gain", ts11 ? AUD_TS11_GAIN : AUD_TS10_GAIN, 0));
        };
        input("ts10", false, s.ts10);
        input("ts11", true, s.ts11);

        const Json& summing = arrayAt(doc, "", "summing", 4, 4);
        for (size_t b = 0; b < 4; ++b) {
            const std::string p = item("summing", b);
            position_at(summing[b], p, "block", int64_t(b));
            position_at(summing[b], p, "timeslot", int64_t(36 + b));
            s.summing[b].gain = int(sent_at(summing[b], p, "gain", AUD_SUMSLOT_GAIN, 1));
            const Json& members = arrayAt(summing[b], p, "members", 0, 36);
            s.summing[b].members.clear();
            for (size_t i = 0; i < members.size(); ++i)
                s.summing[b].members.push_back(
                    int(sent_at(members[i], item(p + ".members", i), "timeslot", AUD_SUMSLOT_ADD, 1)));
            std::sort(s.summing[b].members.begin(), s.summing[b].members.end());
            s.summing[b].members.erase(std::unique(s.summing[b].members.begin(), s.summing[b].members.end()),
                                       s.summing[b].members.end());
        }
        const Json& filters = arrayAt(doc, "", "filters", 12, 12);
        for (size_t f = 0; f < 12; ++f) {
            const std::string p = item("filters", f);
            AudioState::Filter& filter = s.filters[f];
            position_at(filters[f], p, "filter", int64_t(f));
            position_at(filters[f], p, "timeslot", int64_t(15 + f));
            filter.source = int(sent_or_null_at(filters[f], p, "source", AUD_FILTER_SRC, 1));
            filter.haveCoefficients = filters[f].is_object() && filters[f].contains("coefficients");
            if (filter.haveCoefficients) {
                const Json& c = arrayAt(filters[f], p, "coefficients", 35, 35);
                for (size_t k = 0; k < 35; ++k)
                    filter.coefficients[k] = int32_t(integer(c[k], item(p + ".coefficients", k), kI32Min, kI32Max));
            }
        }
        readRouteTables(doc, s);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

bool read_state_file(const std::string& path, std::string& text, std::string& error)
{
    std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    text.clear();
    char chunk[65536];
    bool tooLarge = false;
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f);
        if (n == 0)
            break;
        if (text.size() + n > kMaxDocumentBytes) {
            tooLarge = true;
            break;
        }
        text.append(chunk, n);
    }
    const bool failed = std::ferror(f) != 0;
    if (f != stdin)
        std::fclose(f);
    if (tooLarge) {
        error = path + ": larger than " + std::to_string(kMaxDocumentBytes) + " bytes: no state document";
        return false;
    }
    if (failed) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

std::string state_summary(const AudioState& s)
{
    int inputs = 0;
    for (int channel : s.inputRoutes)
        inputs += channel >= 0;
    const size_t outputs = s.outputRoutes.size();
    return "codec, summing, 12 filters with their coefficients, scaling, " + std::to_string(inputs) +
        " of 4 input routes set, " + std::to_string(outputs) + " output route" + (outputs == 1 ? "" : "s");
}

bool write_state_file(const std::string& path, const std::string& text, std::string& error)
{
    const bool toStdout = path == "-";
    // Whole or not at all: a save that fails leaves the previous one as it was.
    if (!toStdout)
        return replace_file_text(path, text, &error);
    std::FILE* f = stdout;
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int writeErrno = errno;
    const bool closed = toStdout ? std::fflush(f) == 0 : std::fclose(f) == 0;
    if (!written || !closed) {
        error = "cannot write " + (toStdout ? std::string("standard output") : path) + ": " +
            std::strerror(written ? errno : writeErrno);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------

std::string state_page(const AudioState& s, bool withCoefficients)
{
    auto name = [&](uint32_t t) { return timeslot_name(t, s.ts10.code, s.ts11.code); };
    std::ostringstream out;
    char line[256];
    auto output = [&](const char* what, const AudioState::Output& o, const char* levelWord) {
        std::snprintf(line, sizeof line, "%-10s %-3s  %s %2d  gain %d  plays %u (%s)  host audio %s\n", what,
                      o.on ? "on" : "off", levelWord, o.volume, o.gain, o.timeslot, name(o.timeslot).c_str(),
                      o.hostAudio ? "on" : "off");
        out << line;
    };
    output("speaker", s.speaker, "volume");
    output("demod", s.demod, "level ");
    std::snprintf(line, sizeof line, "microphone 20 dB boost %s\n", s.micBoost ? "on" : "off");
    out << line;
    std::snprintf(line, sizeof line, "ts10       input %-5s  gain %2d\nts11       input %-5s  gain %2d\n",
                  inputName(s.ts10.code, false), s.ts10.gain, inputName(s.ts11.code, true), s.ts11.gain);
    out << line << "\nsumming blocks\n";
    for (size_t b = 0; b < 4; ++b) {
        std::snprintf(line, sizeof line, "  %zu (timeslot %zu)  gain %d  members:", b, 36 + b, s.summing[b].gain);
        out << line;
        if (s.summing[b].members.empty())
            out << " none";
        for (int t : s.summing[b].members)
            out << " " << t << " (" << name(uint32_t(t)) << ")";
        out << "\n";
    }
    out << "\nfilters\n";
    for (size_t f = 0; f < 12; ++f) {
        const AudioState::Filter& filter = s.filters[f];
        std::snprintf(line, sizeof line, "  %2zu (timeslot %zu)  source %s\n", f, 15 + f,
                      filter.source < 0
                          ? "none"
                          : (std::to_string(filter.source) + " (" + name(uint32_t(filter.source)) + ")").c_str());
        out << line;
        if (withCoefficients && filter.haveCoefficients) {
            out << "     ";
            for (size_t k = 0; k < 35; ++k) {
                std::snprintf(line, sizeof line, " %08x", uint32_t(filter.coefficients[k]));
                out << line << (k % 7 == 6 && k != 34 ? "\n     " : "");
            }
            out << "\n";
        }
    }
    out << "\nscaling (timeslot: value)\n";
    for (size_t t = 0; t < 40; ++t) {
        std::snprintf(line, sizeof line, "  %2zu: 0x%08x", t, uint32_t(s.scaling[t]));
        out << line << (t % 5 == 4 ? "\n" : "");
    }
    out << "\ninput routes\n";
    for (size_t r = 0; r < 4; ++r) {
        std::snprintf(line, sizeof line, "  %zu (protocol %zu)  channel %s\n", r, 26 + r,
                      s.inputRoutes[r] < 0 ? "none" : std::to_string(s.inputRoutes[r]).c_str());
        out << line;
    }
    out << "\noutput routes\n";
    if (s.outputRoutes.empty())
        out << "  none\n";
    else
        out << "  node entry slot  cpu chan length decim typecode      scale      group    packets\n";
    for (const AudioState::OutRoute& r : s.outputRoutes) {
        std::snprintf(line, sizeof line, "  %4d %5d %4d %4d %4d %6d %5d 0x%06x 0x%08x 0x%08x %10" PRIu64 "\n", r.node,
                      r.entry, r.timeslot, r.processor, r.channel, r.length, r.decimation, r.typecode,
                      uint32_t(r.scale), r.group, r.packets);
        out << line;
    }
    return out.str();
}

namespace {

OutputRouteWords route_words(const AudioState::OutRoute& r)
{
    OutputRouteWords w;
    w.cpu = unsigned(r.processor);
    w.decimation = unsigned(r.decimation);
    w.enable = true;
    w.channel = unsigned(r.channel);
    w.length = unsigned(r.length);
    w.timeslot = unsigned(r.timeslot);
    w.typecode = r.typecode;
    w.scale = r.scale;
    return w;
}

} // namespace

// A route is opened again by the very AUD_OUTPUT_ROUTE that `send` would check.
bool check_routes_restorable(const AudioState& s, std::string& error)
{
    for (size_t i = 0; i < s.outputRoutes.size(); ++i) {
        const AudioState::OutRoute& r = s.outputRoutes[i];
        const CheckResult sent = check_command(AUD_OUTPUT_ROUTE, pack_output_route(route_words(r)));
        if (!sent.ok()) {
            error = item("output_routes", i) + ": " + sent.problems.front();
            return false;
        }
        if (r.decimation < 1) {
            error = item("output_routes", i) + ": a route needs decimation 1..255";
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------

std::vector<ServiceCommand> restore_commands(const AudioState& t, const AudioState& now, bool withRoutes)
{
    // Only what differs from `now` is sent: a command the target already obeys may still rewrite its
    // register (the host-audio paths do), and a restore into an instrument in that state changes nothing.
    std::vector<ServiceCommand> m; // between muting and unmuting
    auto u = [](int v) { return uint32_t(v); };
    auto flag = [](bool on) { return on ? 1u : 0u; };
    if (t.speaker.volume != now.speaker.volume)
        m.push_back({AUD_SPKR_VOL, {u(t.speaker.volume)}});
    if (t.demod.volume != now.demod.volume)
        m.push_back({AUD_DEMOD_LEV, {u(t.demod.volume)}});
    if (t.speaker.gain != now.speaker.gain)
        m.push_back({AUD_SPKR_GAIN, {u(t.speaker.gain)}});
    if (t.demod.gain != now.demod.gain)
        m.push_back({AUD_DEMOD_GAIN, {u(t.demod.gain)}});
    if (t.speaker.hostAudio != now.speaker.hostAudio)
        m.push_back({AUD_HOST_SPKR, {flag(t.speaker.hostAudio)}});
    if (t.demod.hostAudio != now.demod.hostAudio)
        m.push_back({AUD_HOST_DEMOD, {flag(t.demod.hostAudio)}});
    if (t.micBoost != now.micBoost)
        m.push_back({AUD_MIC_20DB, {flag(t.micBoost)}});
    auto input = [](int code, bool ts11) {
        return uint32_t(code == 3 ? (ts11 ? AUD_AUX2 : AUD_AUX1) : code == 7 ? AUD_PHONE : AUD_MIC);
    };
    if (t.ts10.code != now.ts10.code)
        m.push_back({AUD_TS10_INPUT, {input(t.ts10.code, false)}});
    if (t.ts11.code != now.ts11.code)
        m.push_back({AUD_TS11_INPUT, {input(t.ts11.code, true)}});
    if (t.ts10.gain != now.ts10.gain)
        m.push_back({AUD_TS10_GAIN, {u(t.ts10.gain)}});
    if (t.ts11.gain != now.ts11.gain)
        m.push_back({AUD_TS11_GAIN, {u(t.ts11.gain)}});

    // Loading a filter takes its source away, so every filter is loaded before any source is set
    // (a filter may feed on another), and a loaded filter's source is set again.
    std::array<bool, 12> loaded{};
    for (uint32_t f = 0; f < 12; ++f) {
        const AudioState::Filter& want = t.filters[f];
        const AudioState::Filter& has = now.filters[f];
        if (!want.haveCoefficients || (has.haveCoefficients && has.coefficients == want.coefficients))
            continue;
        ServiceCommand load{AUD_FILTER_LOAD, {f}};
        for (int32_t w : want.coefficients)
            load.payload.push_back(uint32_t(w));
        m.push_back(load);
        loaded[f] = true;
    }
    for (uint32_t f = 0; f < 12; ++f)
        if (loaded[f] || t.filters[f].source != now.filters[f].source)
            m.push_back({AUD_FILTER_SRC, {f, uint32_t(t.filters[f].source)}});
    for (uint32_t b = 0; b < 4; ++b) {
        if (t.summing[b].members != now.summing[b].members) {
            m.push_back({AUD_SUMSLOT_CLR, {b}});
            for (int member : t.summing[b].members)
                m.push_back({AUD_SUMSLOT_ADD, {b, u(member)}});
        }
        if (t.summing[b].gain != now.summing[b].gain)
            m.push_back({AUD_SUMSLOT_GAIN, {b, u(t.summing[b].gain)}});
    }

    for (unsigned r = 0; r < 4; ++r) {
        if (t.inputRoutes[r] == now.inputRoutes[r])
            continue;
        if (t.inputRoutes[r] >= 0)
            m.push_back({AUD_INPUT_ROUTE, {pack_input_route(r, true, unsigned(t.inputRoutes[r]))}});
        else
            m.push_back({AUD_INPUT_ROUTE, {pack_input_route(r, false, unsigned(now.inputRoutes[r]))}});
    }
    // A route's request stores its own scale for its timeslot.
    std::array<int32_t, 40> scaling = now.scaling;
    if (withRoutes)
        for (const AudioState::OutRoute& r : t.outputRoutes) {
            const bool present = std::any_of(now.outputRoutes.begin(), now.outputRoutes.end(), [&](const auto& n) {
                return n.timeslot == r.timeslot && n.channel == r.channel && n.processor == r.processor;
            });
            if (present)
                continue;
            m.push_back({AUD_OUTPUT_ROUTE, pack_output_route(route_words(r))});
            if (r.timeslot >= 0 && r.timeslot < 40)
                scaling[size_t(r.timeslot)] = r.scale;
        }
    // After the routes, whose requests store their own scale.
    for (uint32_t k = 0; k < 40; ++k)
        if (t.scaling[k] != scaling[k])
            m.push_back({AUD_TS_SCALE, {k, uint32_t(t.scaling[k])}});

    if (t.speaker.timeslot != now.speaker.timeslot)
        m.push_back({AUD_SPKR_TS, {t.speaker.timeslot}});
    if (t.demod.timeslot != now.demod.timeslot)
        m.push_back({AUD_DEMOD_TS, {t.demod.timeslot}});

    std::vector<ServiceCommand> c;
    // Nothing is heard while the state is in between: both outputs are muted first and unmuted last.
    // With nothing in between, an output only changes when it is to be on or off.
    const bool between = !m.empty();
    if (between || (now.speaker.on && !t.speaker.on))
        c.push_back({AUD_SPKR_STATE, {0}});
    if (between || (now.demod.on && !t.demod.on))
        c.push_back({AUD_DEMOD_STATE, {0}});
    c.insert(c.end(), m.begin(), m.end());
    if (t.speaker.on && (between || !now.speaker.on))
        c.push_back({AUD_SPKR_STATE, {1}});
    if (t.demod.on && (between || !now.demod.on))
        c.push_back({AUD_DEMOD_STATE, {1}});
    return c;
}
