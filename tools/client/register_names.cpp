/*
 * Resolves a typed register name by comparing its lower-cased form with the names the register
 * bank lists, and words the reply for one that matches none.
 */
#include "register_names.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "register_bank.h"
#include "script_line.h"

namespace {

// Without a slash find gives npos, and npos + 1 wraps to 0, so the whole name comes back.
std::string shortName(const std::string& name) { return name.substr(name.find('/') + 1); }

} // namespace

std::string register_name(const std::string& typed)
{
    std::string given = typed;
    std::transform(given.begin(), given.end(), given.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (given.rfind("/proc/", 0) == 0)
        given = given.substr(6);
    // Only the typed text was lowered; the bank's names are compared as they stand.
    for (const std::string& name : RegisterBank::names())
        if (name == given || shortName(name) == given)
            return name;
    return "";
}

std::string unknown_register(const std::string& typed)
{
    std::vector<std::string> names;
    for (const std::string& name : RegisterBank::names())
        names.push_back(shortName(name));
    const std::string close = closest_name(typed, names);
    return "no register '" + typed + "'" + (close.empty() ? "" : " (did you mean " + close + "?)");
}
