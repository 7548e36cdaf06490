// The manual pages and the bash completion say what the programs have: every subcommand of audioctl's
// table and every option of it and of audio-sim, read from the command lines the programs build, so
// that a subcommand or an option added without its docs fails here.
#include <gtest/gtest.h>

// Built with the programs only (AUDIO_TOOLS_DIR comes with them).
#ifdef AUDIO_TOOLS_DIR
#include <CLI/CLI.hpp>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim_command_line.h"
#include "subcommands.h"
#ifdef AUDIO_PANEL_DOCS
#include "panel_command_line.h"
#endif
#endif

namespace {

#ifdef AUDIO_TOOLS_DIR

using Words = std::set<std::string>;

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << "cannot read " << path;
    return s.str();
}

std::string manPage(const char* name) { return slurp(std::string(AUDIO_TOOLS_DIR) + "/man/" + name); }
std::string completion(const char* name) { return slurp(std::string(AUDIO_TOOLS_DIR) + "/completion/" + name); }

// Text of a manual page as a reader sees it: no font changes, no escapes before a minus.
std::string plain(std::string roff)
{
    roff = std::regex_replace(roff, std::regex(R"(\\f[BIRP])"), "");
    roff = std::regex_replace(roff, std::regex(R"(\\-)"), "-");
    return std::regex_replace(roff, std::regex(R"(\\ )"), " ");
}

// The text of section `name` (.SH name up to the next .SH).
std::string section(const std::string& page, const std::string& name)
{
    const std::string head = ".SH " + name + "\n";
    const size_t at = page.find(head);
    if (at == std::string::npos)
        return "";
    const size_t end = page.find("\n.SH ", at + head.size());
    return page.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
}

// Every word of `text` that looks like an option: -x, --word.
Words optionWords(const std::string& text)
{
    Words out;
    static const std::regex option(R"((?:^|[\s\[|"(,])(--?[A-Za-z][A-Za-z0-9-]*))");
    for (std::sregex_iterator m(text.begin(), text.end(), option), end; m != end; ++m)
        out.insert((*m)[1]);
    return out;
}

// The words bash offers in `text`: the literal lists of compgen -W (not those a command prints).
Words offered(const std::string& text)
{
    Words out;
    static const std::regex list(R"re(compgen -W "([^"$]*)")re");
    for (std::sregex_iterator m(text.begin(), text.end(), list), end; m != end; ++m) {
        std::istringstream words(std::regex_replace((*m)[1].str(), std::regex(R"(\\\n)"), " "));
        for (std::string w; words >> w;)
            out.insert(w);
    }
    return out;
}

// `text` as a regular expression that matches it alone.
std::string literal(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

Words dashed(const Words& words)
{
    Words out;
    for (const std::string& w : words)
        if (w[0] == '-')
            out.insert(w);
    return out;
}

struct OptionNames {
    Words all;    // every name, short and long
    Words longs;  // the long ones, which the docs must all give
    Words valued; // the names of options that take a value
};

OptionNames namesOf(const CLI::App& app)
{
    OptionNames n;
    for (const CLI::Option* o : app.get_options()) {
        if (!o->nonpositional() || o->get_lnames() == std::vector<std::string>{"help"})
            continue;
        for (const std::string& s : o->get_snames())
            n.all.insert("-" + s);
        for (const std::string& l : o->get_lnames()) {
            n.all.insert("--" + l);
            n.longs.insert("--" + l);
        }
        if (o->get_expected_max() != 0)
            for (const std::string& l : o->get_lnames())
                n.valued.insert("--" + l);
    }
    return n;
}

std::string joined(const Words& w)
{
    std::string s;
    for (const std::string& x : w)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

// What the docs give for one command or subcommand holds each of its long option names and only
// names it has (short ones, -h and --help as well).
void expectOptions(const OptionNames& names, const Words& given, const std::string& where)
{
    for (const std::string& l : names.longs)
        EXPECT_EQ(1u, given.count(l)) << where << " does not give " << l;
    for (const std::string& g : given)
        EXPECT_TRUE(names.all.count(g) || g == "--help" || g == "-h")
            << where << " gives " << g << ", an option it has not";
}

struct Audioctl {
    Audioctl() { add_audioctl_command_line(app, opt, args); }
    CLI::App app;
    Options opt;
    Arguments args;
};

// The branches of `case "$sub" in ... esac`: label (a|b) -> its text.
std::vector<std::pair<std::string, std::string>> subcommandBranches(const std::string& script)
{
    std::vector<std::pair<std::string, std::string>> out;
    const size_t at = script.find("case \"$sub\" in");
    const size_t end = script.find("\n    esac", at);
    if (at == std::string::npos || end == std::string::npos)
        return out;
    const std::string body = script.substr(at, end - at);
    static const std::regex label(R"(\n        ([a-z|-]+)\))");
    std::vector<std::pair<std::string, size_t>> labels;
    for (std::sregex_iterator m(body.begin(), body.end(), label), e; m != e; ++m)
        labels.push_back({(*m)[1], size_t(m->position(0) + m->length(0))});
    for (size_t k = 0; k < labels.size(); ++k) {
        const size_t stop = k + 1 < labels.size() ? body.rfind('\n', labels[k + 1].second - 1) : body.size();
        out.push_back({labels[k].first, body.substr(labels[k].second, stop - labels[k].second)});
    }
    return out;
}

TEST(AudioctlDocs, TheCompletionOffersEverySubcommandAndItsOptions)
{
    Audioctl a;
    const std::string script = completion("audioctl");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(script, m, std::regex(R"re(local subcommands="([^"]*)")re")));
    Words listed;
    std::istringstream names(m[1].str());
    for (std::string n; names >> n;)
        listed.insert(n);
    Words table;
    for (const Subcommand& c : audioctl_subcommands())
        table.insert(c.name);
    EXPECT_EQ(joined(table), joined(listed)) << "the completion's subcommands";

    // audioctl's own options, and the ones of them that take the next word as their value.
    const OptionNames own = namesOf(a.app);
    const size_t before = script.find("if [[ -z $sub ]]");
    const size_t cases = script.find("case \"$sub\" in");
    ASSERT_NE(std::string::npos, before);
    expectOptions(own, offered(script.substr(before, cases - before)), "the completion of audioctl's options");
    ASSERT_TRUE(std::regex_search(script, m, std::regex(R"(\n\s+([-a-z|]+)\) \(\(i\+\+\)\) ;;)")));
    Words skipped;
    std::istringstream valued(std::regex_replace(m[1].str(), std::regex("\\|"), " "));
    for (std::string v; valued >> v;)
        skipped.insert(v);
    EXPECT_EQ(joined(own.valued), joined(skipped)) << "the options whose value the completion steps over";

    // Each subcommand with options has a branch that offers them.
    const auto branches = subcommandBranches(script);
    for (const Subcommand& c : audioctl_subcommands()) {
        SCOPED_TRACE(c.name);
        const OptionNames opts = namesOf(*a.app.get_subcommand(c.name));
        bool found = false;
        for (const auto& b : branches) {
            std::istringstream labels(std::regex_replace(b.first, std::regex("\\|"), " "));
            for (std::string l; labels >> l;)
                if (l == c.name) {
                    found = true;
                    expectOptions(opts, dashed(offered(b.second)), std::string("the completion of ") + c.name);
                }
        }
        EXPECT_TRUE(found || opts.all.empty()) << "the completion has no branch for " << c.name;
    }
    for (const auto& b : branches) {
        std::istringstream labels(std::regex_replace(b.first, std::regex("\\|"), " "));
        for (std::string l; labels >> l;)
            EXPECT_EQ(1u, table.count(l)) << "the completion completes '" << l << "', no subcommand";
    }
}

TEST(AudioctlDocs, TheManualPageDescribesEverySubcommandItsOptionsAndTheDefaultSocket)
{
    Audioctl a;
    const std::string page = manPage("audioctl.1");
    ASSERT_FALSE(page.empty());

    // One entry (.TP, then the subcommand's name) for each subcommand, with every option it has.
    const std::string list = section(page, "SUBCOMMANDS");
    ASSERT_FALSE(list.empty()) << "no SUBCOMMANDS section";
    std::map<std::string, std::string> entries;
    std::istringstream parts(list);
    std::string entry, line;
    const auto take = [&] {
        std::smatch m;
        if (std::regex_search(entry, m, std::regex(R"(^\.B[IR]? +([a-z-]+))")))
            entries[m[1]] += plain(entry);
        entry.clear();
    };
    while (std::getline(parts, line)) {
        if (line == ".TP") {
            take();
            continue;
        }
        entry += line + "\n";
    }
    take();
    Words described;
    for (const auto& e : entries)
        described.insert(e.first);
    Words table;
    for (const Subcommand& c : audioctl_subcommands())
        table.insert(c.name);
    EXPECT_EQ(joined(table), joined(described)) << "the subcommands the manual page describes";
    for (const Subcommand& c : audioctl_subcommands())
        if (entries.count(c.name))
            expectOptions(namesOf(*a.app.get_subcommand(c.name)), optionWords(entries[c.name]),
                          std::string("the manual page's ") + c.name);

    const std::string text = plain(page);
    expectOptions(namesOf(a.app), optionWords(plain(section(page, "OPTIONS"))), "the manual page's OPTIONS");
    for (const char* socket :
         {"$XDG_RUNTIME_DIR/audio-sim.sock", "/tmp/audio-sim.UID/audio-sim.sock", "AUDIO_SIM_SOCKET"})
        EXPECT_NE(std::string::npos, text.find(socket)) << "the manual page does not say " << socket;
    // --help says it too.
    EXPECT_NE(std::string::npos,
              a.app.get_option("--socket")->get_description().find("$XDG_RUNTIME_DIR/audio-sim.sock"));
}

TEST(AudioSimDocs, TheManualPageAndTheCompletionGiveEveryOption)
{
    CLI::App app;
    SimCommandLine c;
    add_sim_command_line(app, c);
    const OptionNames names = namesOf(app);

    expectOptions(names, dashed(offered(completion("audio-sim"))), "the completion of audio-sim");

    const std::string page = manPage("audio-sim.1");
    expectOptions(names, optionWords(plain(section(page, "OPTIONS"))), "audio-sim's manual page, OPTIONS");
    expectOptions(names, optionWords(plain(section(page, "SYNOPSIS"))), "audio-sim's manual page, SYNOPSIS");
    // Each option with a value shows it as --help does: --listen [SOCKET] (the socket may be left out),
    // --tone SLOT:FREQ_HZ:LEVEL.
    const std::string text = plain(section(page, "OPTIONS"));
    for (const CLI::Option* o : app.get_options()) {
        if (!o->nonpositional() || o->get_expected_max() == 0)
            continue;
        for (const std::string& l : o->get_lnames()) {
            const std::string shown = "--" + l + " " + o->get_type_name();
            EXPECT_TRUE(
                std::regex_search(text, std::regex(literal("--" + l) + R"([ "]*)" + literal(o->get_type_name()))))
                << "audio-sim's manual page does not show " << shown;
        }
    }
    EXPECT_NE(std::string::npos, plain(page).find("$XDG_RUNTIME_DIR/audio-sim.sock"))
        << "audio-sim's manual page does not say where the default socket is";
}

#ifdef AUDIO_PANEL_DOCS
TEST(AudioPanelDocs, TheManualPageAndTheCompletionGiveEveryOption)
{
    CLI::App app;
    PanelCommandLine c;
    add_panel_command_line(app, c);
    const OptionNames names = namesOf(app);

    const std::string script = completion("audio-panel");
    expectOptions(names, dashed(offered(script)), "the completion of audio-panel");
    // The options whose value the completion steps over (offering nothing, or files for --socket).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(script, m, std::regex(R"(\n\s+([-a-z|]+)\) return ;;)")));
    Words valued{"--socket"};
    std::istringstream listed(std::regex_replace(m[1].str(), std::regex("\\|"), " "));
    for (std::string v; listed >> v;)
        valued.insert(v);
    EXPECT_EQ(joined(names.valued), joined(valued)) << "the options of audio-panel that take a value";

    const std::string page = manPage("audio-panel.1");
    expectOptions(names, optionWords(plain(section(page, "OPTIONS"))), "audio-panel's manual page, OPTIONS");
    expectOptions(names, optionWords(plain(section(page, "SYNOPSIS"))), "audio-panel's manual page, SYNOPSIS");
    const std::string text = plain(page);
    for (const char* socket :
         {"$XDG_RUNTIME_DIR/audio-sim.sock", "/tmp/audio-sim.UID/audio-sim.sock", "AUDIO_SIM_SOCKET"})
        EXPECT_NE(std::string::npos, text.find(socket)) << "audio-panel's manual page does not say " << socket;
    EXPECT_NE(std::string::npos, app.get_option("--socket")->get_description().find("$XDG_RUNTIME_DIR/audio-sim.sock"));
}
#endif

#endif

} // namespace
