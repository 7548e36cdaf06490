/*
 * Turns one typed line into a command ready to send, or into the reasons it is refused. The line
 * is split here for the name and the suggestions and parsed separately by parse_script_line for
 * code and payload, which then go through check_command. Each refusal returns early with ok still
 * false; forceable is set just for a refusal by check_command.
 */
#include "typed_command.h"

#include "audio.h"
#include "command_table.h"
#include "script_line.h"
#include "sim_checks.h"

namespace {

std::vector<std::string> commandNames()
{
    std::vector<std::string> names;
    for (const CommandInfo& c : audio_commands())
        names.push_back(c.name);
    return names;
}

std::string unknownCommand(const std::string& name, const std::string& firstWord)
{
    // "spkr vol 3": the name may have been typed in two words.
    std::string close = firstWord.empty() ? "" : closest_name(name + "_" + firstWord, commandNames());
    if (close.empty())
        close = closest_name(name, commandNames());
    return "unknown command '" + name + "'" + (close.empty() ? "" : " (did you mean " + close + "?)") +
        "; audioctl commands lists them";
}

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    const std::string text = line.substr(0, line.find('#'));
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
        const size_t end = text.find_first_of(" \t\r\n", at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // end may be npos here; the next search from npos finds nothing, which ends the loop after
        // a last word with no blank behind it.
        at = end;
    }
    return out;
}

} // namespace

TypedCommand check_typed_command(const std::string& line, bool force)
{
    TypedCommand out;
    const std::vector<std::string> w = words(line);
    if (w.empty()) {
        out.problems.push_back("no command given");
        return out;
    }
    const ScriptLine parsed = parse_script_line(line, force);
    out.name = w[0];
    // Builtin covers a first word with neither a digit nor AUD_ in front, such as spkr in "spkr
    // vol 3", so it is answered as a misspelt command. The error text is matched by its opening
    // words, which must stay the same in parse_script_line or the suggestion is lost.
    if (parsed.kind == ScriptLine::Builtin || parsed.kind == ScriptLine::Empty ||
        (parsed.kind == ScriptLine::Error && parsed.error.rfind("unknown command", 0) == 0)) {
        out.problems.push_back(unknownCommand(w[0], w.size() > 1 ? w[1] : ""));
        return out;
    }
    if (parsed.kind == ScriptLine::Error) {
        out.problems.push_back(parsed.error);
        return out;
    }
    const CommandInfo* info = find_command(parsed.name);
    if (info)
        out.name = info->name;
    // Words a person would not mean (a volume of 40, filter 12) are refused before anything is sent.
    const CheckResult checked = check_command(parsed.code, parsed.payload);
    if (!checked.ok() && !force) {
        out.problems = checked.problems;
        if (info && info->arguments[0])
            out.problems.push_back(std::string(info->name) + " takes " + info->arguments);
        out.forceable = true;
        return out;
    }
    if (parsed.code == AUD_DATA && !force) {
        out.problems.push_back("an AUD_DATA block carries samples: audioctl play --channel CHAN FILE sends them");
        return out;
    }
    out.ok = true;
    out.code = parsed.code;
    out.payload = parsed.payload;
    out.note = checked.note;
    return out;
}
