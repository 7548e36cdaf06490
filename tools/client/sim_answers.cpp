/*
 * Builds the simulator's replies as JSON, turns them into text and reads registers back from a
 * parsed reply. registers_object writes a plain register as a number and a coefficient file as an
 * array, and answer_registers tells the two apart by that alone, so both must change together. The
 * JSON type keeps insertion order, which a RegisterList preserves and a RegisterSnapshot replaces
 * by name order.
 */
#include "sim_answers.h"

#include <cstdio>

namespace {

// A template because it serves both the list and the map, whose elements are name and value pairs
// alike.
template <typename Registers>
Json registers_object(const Registers& registers)
{
    Json out = Json::object();
    for (const auto& r : registers)
        out[r.first] = r.second.words.empty() ? Json(r.second.value) : Json(r.second.words);
    return out;
}

} // namespace

Json registers_answer(const RegisterList& registers) { return Json{{"registers", registers_object(registers)}}; }

Json changes_answer(const RegisterSnapshot& before, const RegisterSnapshot& after)
{
    RegisterSnapshot was, now;
    for (const auto& a : after) {
        auto b = before.find(a.first);
        if (b == before.end() || b->second != a.second) {
            if (b != before.end())
                was[a.first] = b->second;
            // A register new in `after` appears on this side only.
            now[a.first] = a.second;
        }
    }
    return Json{{"before", registers_object(was)}, {"after", registers_object(now)}};
}

Json report_answer(const std::string& text) { return Json{{"report", text}}; }

Json channel_answer(unsigned channel) { return Json{{"channel", channel}}; }

Json capture_answer(int id) { return Json{{"capture", id}}; }

Json capture_status_answer(uint64_t written, uint64_t total, bool done)
{
    return Json{{"written", written}, {"total", total}, {"done", done}};
}

Json done_answer() { return Json::object(); }

std::string encode_answer(const Json& answer) { return answer.dump(); }

bool decode_answer(const std::string& text, Json& answer, std::string& error)
{
    // The false turns exceptions off: malformed text gives a discarded value, which the object
    // test then rejects.
    answer = Json::parse(text, nullptr, false);
    if (answer.is_object())
        return true;
    error = "the simulator's answer is no JSON object: " + text.substr(0, 80);
    return false;
}

bool answer_registers(const Json& member, RegisterSnapshot& out)
{
    RegisterList list;
    // Reads into a local list first, so a failure leaves `out` untouched. The insert keeps the
    // entry of a name `out` already holds.
    if (!answer_registers(member, list))
        return false;
    out.insert(list.begin(), list.end());
    return true;
}

// Appends to `out`; on a failure midway the registers read before it stay there.
bool answer_registers(const Json& member, RegisterList& out)
{
    if (!member.is_object())
        return false;
    for (const auto& r : member.items()) {
        RegisterValue v;
        if (r.value().is_array()) {
            for (const Json& w : r.value()) {
                // Negative numbers, fractions and strings are refused here.
                if (!w.is_number_unsigned())
                    return false;
                v.words.push_back(w.get<uint32_t>());
            }
        } else if (r.value().is_number_unsigned()) {
            v.value = r.value().get<uint32_t>();
        } else {
            return false;
        }
        out.emplace_back(r.key(), v);
    }
    return true;
}

std::string register_line(const std::string& name, const RegisterValue& value)
{
    char text[32];
    std::string line(name);
    // Pads short names so the values line up; the test keeps resize from cutting a longer one.
    if (line.size() < 24)
        line.resize(24, ' ');
    if (!value.words.empty()) {
        for (uint32_t w : value.words) {
            std::snprintf(text, sizeof text, " %08x", w);
            line += text;
        }
    } else {
        std::snprintf(text, sizeof text, " 0x%04x (%u)", value.value, value.value);
        line += text;
    }
    return line;
}
