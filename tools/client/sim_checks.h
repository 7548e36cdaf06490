// What a person may send: the ranges of every audio command's words (their count is the command
// table's, command_table.h).
//
// The service itself takes any words and cuts or ignores what does not fit; a person who types a
// volume of 40 or a filter number of 12 has made a mistake and should hear of it before anything is
// sent. Scripts keep sending whatever they say, with the same texts as warnings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One field of a payload word: bits [shift, shift + bits) of word `word`, read as unsigned (or as a
// signed 32-bit number when `isSigned`, which needs the whole word). Accepted: lo..hi, and the values
// in `also` (such as 63, "no timeslot").
struct FieldCheck {
    int word;
    int shift;
    int bits;
    int64_t lo;
    int64_t hi;
    const char* what;
    std::vector<int64_t> also = {};
    bool isSigned = false;
};

struct CommandCheck {
    uint32_t code;
    std::vector<FieldCheck> fields; // every word not named here may hold anything
    // Further checks of whole words; null when none. Returns the problem, or empty.
    std::string (*extra)(const std::vector<uint32_t>& payload) = nullptr;
    const char* note = nullptr; // said before sending (the command's effect is surprising)
    // A note that depends on the words (the service does something other than they seem to ask);
    // empty when they mean what they say.
    std::string (*noteFor)(const std::vector<uint32_t>& payload) = nullptr;
};

const std::vector<CommandCheck>& command_checks();
const CommandCheck* find_check(uint32_t code);
// The field of command `code` that starts at bit `shift` of payload word `word`; null when there is none.
// What else takes the same values (a restored state document) checks them with it, so that both take
// the same.
const FieldCheck* find_field(uint32_t code, int word, int shift = 0);
// Whether the field takes `value` (as its bits read it), and what it takes as a person reads it
// ("0..39 or 63").
bool field_accepts(const FieldCheck& f, int64_t value);
std::string field_range(const FieldCheck& f);

struct CheckResult {
    std::vector<std::string> problems; // each one makes the command wrong for a person
    std::string note;                  // worth saying even when the words are right
    bool ok() const { return problems.empty(); }
};

// Checks the payload of command `code` as a person would mean it. A command with no entry in the
// table (a number of no known command) is reported as such.
CheckResult check_command(uint32_t code, const std::vector<uint32_t>& payload);
