/*
 * Works out what can follow on a prompt line from the usage text of the simulator's words. The
 * first word is looked up, the usage part at the cursor's position is chosen, and that part is
 * turned into words or a request for file names. An empty result means that there is nothing to
 * suggest.
 */
#include "sim_completion.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "command_table.h"
#include "register_bank.h"
#include "sim_words.h"

std::vector<std::string> completion_words()
{
    std::vector<std::string> out;
    for (const CommandInfo& c : audio_commands())
        out.push_back(c.name);
    for (const SimWord& w : sim_words())
        out.push_back(w.name);
    std::sort(out.begin(), out.end());
    return out;
}

Completion complete_after(const std::vector<std::string>& before)
{
    Completion out;
    if (before.empty()) {
        out.words = completion_words();
        return out;
    }
    const SimWord* w = find_sim_word(before[0]);
    if (!w)
        return out; // an audio command: numbers follow
    std::vector<std::string> usage;
    std::istringstream parts(w->usage);
    for (std::string u; parts >> u;)
        usage.push_back(u);
    // Also keeps the size() - 1 below from wrapping round on an empty list.
    if (usage.empty())
        return out;
    // Words beyond the usage repeat its last one (SAMPLE..., TEXT).
    std::string u = usage[std::min(before.size() - 1, usage.size() - 1)];
    // With the usage "SLOT SAMPLE..." and three arguments already typed, the index stops at
    // SAMPLE..., whose dots allow more; without dots the line is complete.
    if (before.size() - 1 >= usage.size() && u.find("...") == std::string::npos)
        return out;
    // Takes off the marks for optional and repeated parts, so "[speaker|off]" becomes
    // "speaker|off".
    u.erase(std::remove_if(u.begin(), u.end(), [](char c) { return c == '[' || c == ']' || c == '.'; }), u.end());
    if (u == "NAME") {
        // Drops a prefix up to the first slash. Without a slash, npos + 1 is 0 and the whole name
        // stays.
        for (const std::string& n : RegisterBank::names())
            out.words.push_back(n.substr(n.find('/') + 1));
    } else if (u == "WORD") {
        out.words = completion_words();
    } else if (u == "FILE") {
        out.files = true;
    } else {
        // Alternatives: the ones spelt in lower case are words to type as they stand (speaker, off).
        std::istringstream alternatives(u);
        // Digits pass as well, since only capitals rule an alternative out: "N|off" offers just
        // "off", "0|1" both.
        for (std::string a; std::getline(alternatives, a, '|');)
            if (!a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return !std::isupper((unsigned char)c); }))
                out.words.push_back(a);
    }
    std::sort(out.words.begin(), out.words.end());
    return out;
}
