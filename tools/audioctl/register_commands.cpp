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
#include "subcommands.h"
#include "typed_command.h"

namespace {

// The registers of an answer, a line each as the simulator's prompt shows them.
int show_registers(Session& s, const std::string& request)
{
    // Shared by reg and regs. Registers are printed only once the whole answer has been decoded,
    // so a bad answer leaves standard output empty.
    Json answer;
    RegisterList registers;
    if (!s.open() || !s.ask(request, answer))
        return kFailed;
    if (!answer_registers(answer.value("registers", Json()), registers)) {
        Session::complain("the simulator's answer holds no registers");
        return kFailed;
    }
    for (const auto& r : registers)
        std::printf("%s\n", register_line(r.first, r.second).c_str());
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
    // The arguments are joined back into one line, the form check_typed_command() takes: a command
    // of 5 with words 1 and 0x2 becomes "5 1 0x2".
    std::string line = a.command;
    for (const std::string& w : a.words)
        line += " " + w;
    // Checked before the session is opened, so a wrong command line gives kUsage even when no
    // simulator is running. Each problem is reported, not just the first.
    const TypedCommand parsed = check_typed_command(line, a.force);
    if (!parsed.ok) {
        for (const std::string& problem : parsed.problems)
            Session::complain(problem);
        if (parsed.forceable)
            std::fprintf(stderr, "audioctl: nothing sent (--force sends it as it stands)\n");
        return kUsage;
    }
    if (!parsed.note.empty())
        std::fprintf(stderr, "audioctl: note: %s\n", parsed.note.c_str());

    if (!s.open())
        return kFailed;
    // Must be taken before the command goes out, or there would be no old values to compare with.
    // The condition groups as (noWait or quiet): either one spares the request and leaves the
    // snapshot empty.
    const RegisterSnapshot before = a.noWait || s.opt.quiet ? RegisterSnapshot() : s.registers();
    if (!s.command(parsed.code, parsed.payload))
        return kFailed;
    if (!a.noWait) {
        // The service applies the command after it has been sent; reading the registers before it
        // settles could show the old values as if nothing had changed.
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
    // Works from the built-in table and needs no simulator. The space after a singular "word"
    // makes it as wide as "words", which keeps the last column aligned.
    for (const CommandInfo& c : audio_commands())
        std::printf("%-18s 0x%06x  %d word%s  %s\n", c.name, c.code, c.words, c.words == 1 ? " " : "s", c.arguments);
    return kDone;
}

int run_report(Session& s, const Arguments&)
{
    Json answer;
    if (!s.open() || !s.ask("report", answer))
        return kFailed;
    const std::string text = answer.value("report", std::string());
    std::fputs(text.c_str(), stdout);
    // Ends the text with exactly one added newline if it lacks one; an empty report prints nothing
    // at all.
    if (!text.empty() && text.back() != '\n')
        std::fputc('\n', stdout);
    return kDone;
}

void reg_options(CLI::App& sub, Arguments& a)
{
    sub.add_option("name", a.regName, "Register (mstr_vol, sum_s0/reg0, filters/f3_coef, ...)")
        ->type_name("NAME")
        ->required();
}

// A name that names no register is a wrong command line: nothing is asked of the simulator.
int run_reg(Session& s, const Arguments& a)
{
    // Turns the name as typed into the register's full name, which is what the simulator is asked
    // for; an empty result means no register matched.
    const std::string full = register_name(a.regName);
    if (full.empty()) {
        Session::complain(unknown_register(a.regName) + "; audioctl regs lists them");
        return kUsage;
    }
    return show_registers(s, "reg " + full);
}

int run_regs(Session& s, const Arguments&) { return show_registers(s, "regs"); }

void set_options(CLI::App& sub, Arguments& a)
{
    sub.add_option("name", a.regName, "Register")->type_name("NAME")->required();
    // Kept as text here: run_set() parses it, so that it can quote the value as typed in its
    // messages.
    sub.add_option("value", a.regValue, "Value: decimal, 0x hex or negative decimal (16 bits for a codec register)")
        ->type_name("VALUE")
        ->required();
}

int run_set(Session& s, const Arguments& a)
{
    const std::string& name = a.regName;
    const std::string& value = a.regValue;
    // The checks run from here to the request, and each returns kUsage before the session is
    // opened, so a refused value never reaches the simulator.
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
    // Tested on the full name, since the name as typed may be a shorter form; the messages still
    // quote what was typed.
    if (RegisterBank::isCoefficientFile(full)) {
        Session::complain("'" + name + "' holds filter coefficients: AUD_FILTER_LOAD sets them (audioctl send)");
        return kUsage;
    }
    if (!register_takes(full, v)) {
        Session::complain(value + " does not fit " + name + ": a codec register holds 16 bits (0..0xffff)");
        return kUsage;
    }
    char text[32];
    // Sent in one fixed form however it was typed: 255 goes as 0xff. The longest text, 0xffffffff,
    // takes 11 bytes with its terminator.
    std::snprintf(text, sizeof text, "0x%x", v);
    Json answer;
    if (!s.open() || !s.ask("set " + full + " " + text, answer))
        return kFailed;
    // What changed, as after any command.
    RegisterSnapshot before, after;
    // Both states come from the simulator's one answer to "set", so unlike run_send() this needs
    // no snapshot beforehand and no wait afterwards.
    if (!answer_registers(answer.value("before", Json()), before) ||
        !answer_registers(answer.value("after", Json()), after)) {
        Session::complain("the simulator's answer holds no registers");
        return kFailed;
    }
    if (!s.opt.quiet) {
        std::vector<std::string> lines = register_changes(before, after);
        // Nothing changed: the register held that value already.
        if (lines.empty()) {
            // Builds a snapshot of just this register with the requested value, so that a set
            // without effect still prints a line instead of ending silently.
            RegisterSnapshot now;
            now[full].value = v;
            lines = register_unchanged(now, {full});
        }
        for (const std::string& line : lines)
            std::printf("%s\n", line.c_str());
    }
    return kDone;
}
