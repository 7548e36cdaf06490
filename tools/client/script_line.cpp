/*
 * Turns a line of script text into a command with its payload, a built-in word or an error, and
 * finds the nearest name for a mistyped one. parse_script_line lets find_command judge the first
 * word and parse_word convert the rest, stopping at the first bad one. closest_name works apart
 * from this, on whatever list of names its caller passes.
 */
#include "script_line.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "command_table.h"

bool parse_word(const std::string& text, uint32_t& value)
{
    if (text.empty())
        return false;
    // The conversions set errno on overflow but do not clear it, so an old error would otherwise
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    if (text[0] == '-') {
        // A negative word is read in base 10 only, so -0x10 stops at the x and is refused.
        long long v = std::strtoll(text.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || v < INT32_MIN)
            return false;
        // The value is kept as its two's complement bits: -1 becomes 0xFFFFFFFF.
        value = uint32_t(int32_t(v));
        return true;
    }
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX || text[0] == '+')
        return false;
    value = uint32_t(v);
    return true;
}

ScriptLine parse_script_line(const std::string& raw, bool allow_unknown_codes)
{
    ScriptLine out;
    std::string line = raw.substr(0, raw.find('#'));
    std::istringstream words(line);
    std::string first;
    // A blank line or one holding just a comment leaves the kind at Empty.
    if (!(words >> first))
        return out;

    std::vector<std::string> rest;
    for (std::string w; words >> w;)
        rest.push_back(w);

    const CommandInfo* info = find_command(first);
    const bool looks_numeric = (first[0] >= '0' && first[0] <= '9');
    // A word that starts with a digit or AUD_ is meant as a command, so a misspelt one ends as an
    // error below and is not passed on as a built-in.
    if (!info && !looks_numeric && strncasecmp(first.c_str(), "AUD_", 4) != 0) {
        out.kind = ScriptLine::Builtin;
        out.name = first;
        out.args = rest;
        return out;
    }

    out.name = first;
    if (info) {
        out.code = info->code;
    } else {
        uint32_t code = 0;
        // parse_word fills in the code before the 24-bit limit is tested, so the order of these
        // conditions matters.
        if (!looks_numeric || !allow_unknown_codes || !parse_word(first, code) || code > 0xFFFFFF) {
            out.kind = ScriptLine::Error;
            out.error = "unknown command '" + first + "'";
            return out;
        }
        out.code = code;
    }
    for (const std::string& w : rest) {
        uint32_t value;
        if (!parse_word(w, value)) {
            out.kind = ScriptLine::Error;
            out.error = "'" + w + "' is not a 32-bit number (decimal, 0x hex or negative decimal)";
            return out;
        }
        out.payload.push_back(value);
    }
    out.kind = ScriptLine::Command;
    return out;
}

namespace {

std::string upper(std::string text)
{
    for (char& c : text)
        c = char(std::toupper((unsigned char)c));
    return text;
}

// What a person may have left out of a name: the AUD_ every command starts with, and underscores.
std::string bare(const std::string& name)
{
    std::string u = upper(name);
    // The prefix goes before the underscores, since it contains one: aud_spkr_vol becomes SPKRVOL.
    if (u.rfind("AUD_", 0) == 0)
        u = u.substr(4);
    u.erase(std::remove(u.begin(), u.end(), '_'), u.end());
    return u;
}

// Counts the insertions, deletions and replacements between two words, keeping one row of the
// table. `diagonal` saves the previous row's left neighbour before it is overwritten. MSTRVL and
// MSTRVOL are 1 apart.
size_t edit_distance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

} // namespace

std::string closest_name(const std::string& given, const std::vector<std::string>& names)
{
    const std::string g = bare(given);
    // An input such as "AUD_" leaves nothing to compare.
    if (g.empty())
        return "";
    // A part of a name (spkr for AUD_SPKR_VOL) is what a person remembers of it.
    std::string best;
    // Parts under three letters would match too many names. Among several matches the shortest
    // name wins, the first one on a tie.
    if (g.size() >= 3)
        for (const std::string& n : names)
            if (bare(n).find(g) != std::string::npos && (best.empty() || n.size() < best.size()))
                best = n;
    if (!best.empty())
        return best;
    // Else a typing mistake: a few letters wrong, never more than a third of the word.
    size_t bestDistance = std::max<size_t>(1, g.size() / 3) + 1;
    // The start value is one above the limit because the test is strict: six letters start at 3
    // and so allow two errors.
    for (const std::string& n : names) {
        const size_t d = edit_distance(g, bare(n));
        if (d < bestDistance) {
            bestDistance = d;
            best = n;
        }
    }
    return best;
}
