// The subcommands that send commands and read or set registers: send, commands, report, reg, regs, set.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "command_table.h"
#include "register_bank.h"
#include "register_names.h"
#include "register_view.h"
#include "script_line.h"
#include "sim_checks.h"
#include "subcommands.h"

namespace {

std::vector<std::string> command_names()
{
    std::vector<std::string> names;
    for (const CommandInfo& c : audio_commands())
        names.push_back(c.name);
    return names;
}

std::string unknown_command(const std::string& name, const std::vector<std::string>& words)
{
    // "spkr vol 3": the name may have been typed in two words.
    std::string close = words.empty() ? "" : closest_name(name + "_" + words[0], command_names());
    if (close.empty())
        close = closest_name(name, command_names());
    return "unknown command '" + name + "'" + (close.empty() ? "" : " (did you mean " + close + "?)") +
        "; audioctl commands lists them";
}

int show_reply(Session& s, const std::string& text)
{
    std::string reply;
    if (!s.open() || !s.request(text, &reply))
        return kFailed;
    std::fputs(reply.c_str(), stdout);
    if (!reply.empty() && reply.back() != '\n')
        std::fputc('\n', stdout);
    return kDone;
}

} // namespace

void send_options(CLI::App& sub, Arguments& a)
{
    sub.add_option("command", a.command, "AUD_... name (in any case) or number (decimal or 0x hex)")
        ->type_name("COMMAND")
        ->required();
    sub.add_option("words", a.words, "Payload words: decimal, 0x hex or negative decimal")->type_name("WORD");
    sub.add_flag("--force", a.force, "Send unknown command numbers and wrong word counts as they stand");
    sub.add_flag("--no-wait", a.noWait, "Do not wait until the service has applied it");
}

int run_send(Session& s, const Arguments& a)
{
    std::string line = a.command;
    for (const std::string& w : a.words)
        line += " " + w;
    const ScriptLine parsed = parse_script_line(line, a.force);
    if (parsed.kind == ScriptLine::Builtin || parsed.kind == ScriptLine::Empty ||
        (parsed.kind == ScriptLine::Error && parsed.error.rfind("unknown command", 0) == 0)) {
        Session::complain(unknown_command(a.command, a.words));
        return kUsage;
    }
    if (parsed.kind == ScriptLine::Error) {
        Session::complain(parsed.error);
        return kUsage;
    }
    // Words a person would not mean (a volume of 40, filter 12) are refused before anything is sent.
    const CheckResult checked = check_command(parsed.code, parsed.payload);
    if (!checked.ok() && !a.force) {
        for (const std::string& problem : checked.problems)
            Session::complain(problem);
        const CommandInfo* info = find_command(parsed.name);
        if (info && info->arguments[0])
            std::fprintf(stderr, "audioctl: %s takes %s\n", info->name, info->arguments);
        std::fprintf(stderr, "audioctl: nothing sent (--force sends it as it stands)\n");
        return kUsage;
    }
    if (parsed.code == AUD_DATA && !a.force) {
        Session::complain("an AUD_DATA block carries samples: audioctl play --channel CHAN FILE sends them");
        return kUsage;
    }
    if (!checked.note.empty())
        std::fprintf(stderr, "audioctl: note: %s\n", checked.note.c_str());

    if (!s.open())
        return kFailed;
    const RegisterSnapshot before = a.noWait || s.opt.quiet ? RegisterSnapshot() : s.registers();
    if (!s.command(parsed.code, parsed.payload))
        return kFailed;
    if (!a.noWait) {
        s.settle();
        s.showChanges(before, command_registers(parsed.code, parsed.payload));
        // The service prints its report where it runs: say where that is.
        if (parsed.code == AUD_TDM_REPORT && !s.opt.quiet)
            std::printf("the service printed the TDM report on the simulator's standard error (audioctl report "
                        "shows it here)\n");
    }
    return kDone;
}

int run_commands(Session&, const Arguments&)
{
    for (const CommandInfo& c : audio_commands())
        std::printf("%-18s 0x%06x  %d word%s  %s\n", c.name, c.code, c.words, c.words == 1 ? " " : "s", c.arguments);
    return kDone;
}

int run_report(Session& s, const Arguments&) { return show_reply(s, "report"); }

void reg_options(CLI::App& sub, Arguments& a)
{
    sub.add_option("name", a.regName, "Register (mstr_vol, sum_s0/reg0, filters/f3_coef, ...)")
        ->type_name("NAME")
        ->required();
}

// A name that names no register is a wrong command line: nothing is asked of the simulator.
int run_reg(Session& s, const Arguments& a)
{
    const std::string full = register_name(a.regName);
    if (full.empty()) {
        Session::complain(unknown_register(a.regName) + "; audioctl regs lists them");
        return kUsage;
    }
    return show_reply(s, "reg " + full);
}

int run_regs(Session& s, const Arguments&) { return show_reply(s, "regs"); }

void set_options(CLI::App& sub, Arguments& a)
{
    sub.add_option("name", a.regName, "Register")->type_name("NAME")->required();
    sub.add_option("value", a.regValue, "Value: decimal, 0x hex or negative decimal (16 bits for a codec register)")
        ->type_name("VALUE")
        ->required();
}

int run_set(Session& s, const Arguments& a)
{
    const std::string& name = a.regName;
    const std::string& value = a.regValue;
    uint32_t v;
    if (!parse_word(value, v)) {
        Session::complain("'" + value + "' is not a 32-bit number (decimal, 0x hex or negative decimal)");
        return kUsage;
    }
    const std::string full = register_name(name);
    if (full.empty()) {
        Session::complain(unknown_register(name) + "; audioctl regs lists them");
        return kUsage;
    }
    if (RegisterBank::isCoefficientFile(full)) {
        Session::complain("'" + name + "' holds filter coefficients: AUD_FILTER_LOAD sets them (audioctl send)");
        return kUsage;
    }
    if (!register_takes(full, v)) {
        Session::complain(value + " does not fit " + name + ": a codec register holds 16 bits (0..0xffff)");
        return kUsage;
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%x", v);
    std::string reply;
    if (!s.open() || !s.request("set " + full + " " + text, &reply))
        return kFailed;
    // The simulator says what changed (indented as under a line of its own; here it stands alone).
    if (!s.opt.quiet && reply.find_first_not_of(" \n") == std::string::npos) {
        // Nothing changed: the register held that value already.
        RegisterSnapshot now;
        now[full].value = v;
        for (const std::string& line : register_unchanged(now, {full}))
            std::printf("%s\n", line.c_str());
    } else if (!s.opt.quiet) {
        std::istringstream lines(reply);
        for (std::string line; std::getline(lines, line);)
            std::printf("%s\n", line.substr(std::min(line.find_first_not_of(' '), line.size())).c_str());
    }
    return kDone;
}
