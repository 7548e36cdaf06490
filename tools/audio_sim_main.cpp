// audio-sim: the audio service on a simulated instrument, driven by a script.
//
// Brings up the register bank and the simulated FPGA audio driver in a directory, creates the service,
// and applies the script's commands one by one, each sent from a client processor over the bus and
// waited for until the service has applied it. The TDM report appears on standard error as the
// service prints it.
#include <ftw.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "audio.h"
#include "command_table.h"
#include "fpga_driver.h"
#include "instrument_root.h"
#include "msgq_observe.h"
#include "register_bank.h"
#include "script_line.h"
#include "sim_bus.h"

namespace {

constexpr int kWaitMs = 10000;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// The register's name as the register bank knows it, from "mstr_vol", "kavoac97/mstr_vol" or
// "/proc/kavoac97/mstr_vol"; empty when there is none.
std::string register_name(std::string given)
{
    if (given.rfind("/proc/", 0) == 0)
        given = given.substr(6);
    for (const std::string& name : RegisterBank::names())
        if (name == given || name.substr(name.find('/') + 1) == given)
            return name;
    return "";
}

class Simulator {
public:
    Simulator(const std::string& dir, uint8_t client_cpu, bool quiet)
        : quiet_(quiet)
    {
        if (dir.empty()) {
            char pattern[] = "/tmp/audio-sim-XXXXXX";
            if (!mkdtemp(pattern))
                throw std::runtime_error("cannot create a temporary directory");
            root_ = pattern;
            keep_ = false;
        } else {
            root_ = dir;
            keep_ = true;
        }
        instrument_set_root(root_.c_str());
        bank_ = std::make_unique<RegisterBank>(root_);
        driver_ = std::make_unique<FpgaDriver>(root_);
        client_ = simbus::openEndpoint(client_cpu);
        service_ = new AudioBase();
        // A command sent before the service has registered would be lost.
        if (!simbus::waitForSubscription(simbus::serviceCpu(), 0x0A010001, kWaitMs))
            throw std::runtime_error("the service did not register with the bus");
        settle();
    }

    ~Simulator()
    {
        delete service_;
        simbus::closeEndpoint(client_);
        driver_.reset();
        if (keep_)
            std::printf("register files kept in %s/proc\n", root_.c_str());
        else
            nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    // Returns false when the line was in error.
    bool run(const std::string& line, int lineno)
    {
        ScriptLine parsed = parse_script_line(line);
        switch (parsed.kind) {
        case ScriptLine::Empty:
            return true;
        case ScriptLine::Error:
            std::fprintf(stderr, "line %d: %s\n", lineno, parsed.error.c_str());
            return false;
        case ScriptLine::Builtin:
            return builtin(parsed, lineno);
        case ScriptLine::Command:
            break;
        }
        const CommandInfo* info = find_command(parsed.name);
        if (info && int(parsed.payload.size()) < info->words)
            std::fprintf(stderr, "line %d: note: %s reads %d payload words, %zu given; the service discards it\n",
                         lineno, info->name, info->words, parsed.payload.size());
        if (!quiet_) {
            std::printf("> %s", info ? info->name : parsed.name.c_str());
            for (uint32_t w : parsed.payload)
                std::printf(" 0x%x", w);
            std::printf("\n");
            std::fflush(stdout);
        }
        send(parsed.code, parsed.payload);
        return true;
    }

private:
    void send(uint32_t code, const std::vector<uint32_t>& payload)
    {
        std::vector<be_u32> words(4 + payload.size());
        DispatcherHdr* hdr = new (words.data()) DispatcherHdr();
        hdr->dst = simbus::serviceCpu();
        hdr->length = uint16_t(words.size());
        hdr->cmd = DispatcherCmd(AUDIO_SYSTEM, code);
        for (size_t k = 0; k < payload.size(); ++k)
            words[4 + k] = payload[k];
        client_->send(hdr, 0);
        settle();
    }

    void settle()
    {
        if (!simbus::waitIdle(kWaitMs) || !msgQWaitIdle(service_->Busy, kWaitMs))
            std::fprintf(stderr, "warning: the service did not settle within %d ms\n", kWaitMs);
        std::fflush(stderr);
    }

    bool builtin(const ScriptLine& l, int lineno)
    {
        if (l.name == "reg" && l.args.size() == 1) {
            std::string name = register_name(l.args[0]);
            if (name.empty())
                return fail(lineno, "no register '" + l.args[0] + "'");
            print_register(name);
            return true;
        }
        if (l.name == "regs" && l.args.empty()) {
            for (const std::string& name : RegisterBank::names())
                print_register(name);
            return true;
        }
        if (l.name == "set" && l.args.size() == 2) {
            std::string name = register_name(l.args[0]);
            uint32_t value;
            if (name.empty() || RegisterBank::isCoefficientFile(name))
                return fail(lineno, "no register '" + l.args[0] + "' to set");
            if (!parse_word(l.args[1], value))
                return fail(lineno, "'" + l.args[1] + "' is not a 32-bit number");
            bank_->set(name, value);
            return true;
        }
        if (l.name == "echo") {
            std::string text;
            for (const std::string& a : l.args)
                text += (text.empty() ? "" : " ") + a;
            std::printf("%s\n", text.c_str());
            return true;
        }
        if (l.name == "help") {
            print_help();
            return true;
        }
        return fail(lineno, "unknown word '" + l.name + "' (try help)");
    }

    void print_register(const std::string& name)
    {
        if (RegisterBank::isCoefficientFile(name)) {
            RegisterBank::Coefficients c = bank_->coefficients(RegisterBank::filterIndex(name));
            std::printf("%-24s", name.c_str());
            for (uint32_t w : c)
                std::printf(" %08x", w);
            std::printf("\n");
        } else {
            uint32_t v = bank_->get(name);
            std::printf("%-24s 0x%04x (%u)\n", name.c_str(), v, v);
        }
    }

    static bool fail(int lineno, const std::string& why)
    {
        std::fprintf(stderr, "line %d: %s\n", lineno, why.c_str());
        return false;
    }

    static void print_help()
    {
        std::printf("Commands, one per line, '#' starts a comment:\n"
                    "  NAME|NUMBER [WORD...]  send an audio command (words: decimal, 0x hex, -decimal)\n"
                    "  reg NAME               print one register (mstr_vol, sum_s0/reg0, filters/f3_coef...)\n"
                    "  regs                   print every register\n"
                    "  set NAME VALUE         set a register as the hardware might\n"
                    "  echo TEXT              print TEXT\n\nAudio commands:\n");
        for (const CommandInfo& c : audio_commands())
            std::printf("  %-18s 0x%06x  %s\n", c.name, c.code, c.arguments);
    }

    bool quiet_;
    bool keep_ = false;
    std::string root_;
    std::unique_ptr<RegisterBank> bank_;
    std::unique_ptr<FpgaDriver> driver_;
    Dispatcher* client_ = nullptr;
    AudioBase* service_ = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"The audio service on a simulated instrument, driven by a script"};
    std::string dir;
    std::string script;
    int service_cpu = HOST;
    int client_cpu = PARAM_DSP;
    bool quiet = false;
    bool keep_going = false;
    app.add_option("script", script, "Script file (standard input when absent or -)");
    app.add_option("-d,--dir", dir, "Directory of the simulated instrument (kept afterwards); a fresh temporary one "
                                    "when absent");
    app.add_option("--cpu", service_cpu, "Processor the service runs on")->check(CLI::Range(1, 7));
    app.add_option("--client-cpu", client_cpu, "Processor the commands come from")->check(CLI::Range(1, 7));
    app.add_flag("-q,--quiet", quiet, "Do not echo the commands");
    app.add_flag("-k,--keep-going", keep_going, "Go on after a line in error");
    CLI11_PARSE(app, argc, argv);

    std::ifstream file;
    std::istream* in = &std::cin;
    if (!script.empty() && script != "-") {
        file.open(script);
        if (!file) {
            std::fprintf(stderr, "audio-sim: cannot open %s\n", script.c_str());
            return 2;
        }
        in = &file;
    }

    simbus::setServiceCpu(uint8_t(service_cpu));
    int status = 0;
    try {
        Simulator sim(dir, uint8_t(client_cpu), quiet);
        std::string line;
        for (int lineno = 1; std::getline(*in, line); ++lineno) {
            if (!sim.run(line, lineno)) {
                status = 1;
                if (!keep_going)
                    break;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "audio-sim: %s\n", e.what());
        return 2;
    }
    return status;
}
