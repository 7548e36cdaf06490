// Checks of command-line values that speak as a person typed them: "--slot: -1 is out of range
// (0..39)", never the value after conversion to an unsigned type or a 300-digit bound. Their
// descriptions are empty, so that --help shows the option's own words (ranges and defaults included).
#pragma once

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace cli_checks {

// A whole number (decimal or 0x hex) within lo..hi.
inline CLI::Validator whole(long long lo, long long hi)
{
    return CLI::Validator(
        [lo, hi](std::string& text) -> std::string {
            errno = 0;
            char* end = nullptr;
            const long long v = std::strtoll(text.c_str(), &end, 0);
            if (text.empty() || *end != '\0' || errno != 0)
                return "'" + text + "' is not a whole number";
            if (v < lo || v > hi)
                return text + " is out of range (" + std::to_string(lo) + ".." + std::to_string(hi) + ")";
            return "";
        },
        "");
}

// A number above `lo` (or at it, with `orEqual`) and at most `hi`.
inline CLI::Validator real(double lo, double hi, bool orEqual)
{
    return CLI::Validator(
        [lo, hi, orEqual](std::string& text) -> std::string {
            errno = 0;
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v))
                return "'" + text + "' is not a number";
            if (v < lo || (!orEqual && v == lo) || v > hi) {
                char bounds[64];
                std::snprintf(bounds, sizeof bounds, "%s %g, at most %g", orEqual ? "at least" : "above", lo, hi);
                return text + " is out of range (" + bounds + ")";
            }
            return "";
        },
        "");
}

// One of `words`, as typed.
inline CLI::Validator oneOf(std::vector<std::string> words)
{
    return CLI::Validator(
        [words](std::string& text) -> std::string {
            std::string list;
            for (const std::string& w : words) {
                if (w == text)
                    return "";
                list += (list.empty() ? "" : ", ") + w;
            }
            return "'" + text + "' is none of " + list;
        },
        "");
}

// The help text of a CLI11 app without its internals: option types as plain words.
inline void plainHelp(CLI::App& app)
{
    auto f = std::make_shared<CLI::Formatter>();
    f->label("REQUIRED", "(required)");
    f->label("TEXT", "TEXT");
    f->column_width(34);
    app.formatter(f);
}

} // namespace cli_checks
