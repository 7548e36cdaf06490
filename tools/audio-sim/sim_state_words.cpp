// The state words of the simulator's language: state, save, restore, graph (audio_state.h).
#include <cstdio>
#include <fstream>

#include "audio.h"
#include "audio_state.h"
#include "bus_monitor.h"
#include "command_table.h"
#include "fpga_driver.h"
#include "register_bank.h"
#include "replacing_file.h"
#include "route_ledger.h"
#include "sim_session.h"

namespace {

const char* command_name(uint32_t code)
{
    const CommandInfo* c = find_command_code(code);
    return c ? c->name : "command";
}

} // namespace

namespace {

constexpr int kRegistrationWaitMs = 2000;

// A route registers from its own task once it is made, so its grant may still be on its way when
// the command is applied. Waits (boundedly: a route whose socket failed never asks) until the driver
// has seen a registration for every route made and answered what it saw.
void waitForRegistrations(const FpgaDriver& driver, uint64_t made)
{
    for (;;) {
        uint64_t asked = 0;
        for (const FpgaDriver::Request& r : driver.requests())
            asked += r.type == NL_REG_REQUEST ? 1 : 0;
        if (asked >= made || !driver.waitForRequests(driver.requestCount() + 1, kRegistrationWaitMs))
            break;
    }
    driver.waitForAnswered(driver.requestCount(), kRegistrationWaitMs);
}

} // namespace

std::string SimSession::routeTables()
{
    std::lock_guard<std::mutex> lock(m_);
    settle();
    waitForRegistrations(*driver_, ledger_->routesMade());
    return ledger_->tables(*service_, *driver_).dump();
}

std::string SimSession::routeFigures()
{
    std::lock_guard<std::mutex> lock(m_);
    settle();
    return ledger_->top(*service_, *driver_, requester_).dump();
}

std::string SimSession::monitorEvents(uint64_t after)
{
    // A page well inside what one reply packet carries (bus_wire.h): a monitor that fell far behind
    // gets its events over several polls, each whole, and its drop count with the first.
    constexpr size_t kPageBytes = 64 * 1024;
    std::lock_guard<std::mutex> lock(monitorMutex_);
    if (!monitor_)
        monitor_ = std::make_unique<BusMonitor>(*bank_);
    if (requester_ == 0)
        monitorForSession_ = true;
    else
        monitorClients_.insert(requester_);
    std::string page = monitor_->poll(after, kPageBytes);
    // A client that went while this was answered was told of no more: what it kept running ends now.
    if (requester_ != 0 && clientConnected_ && !clientConnected_(requester_))
        monitorGone(requester_);
    return page;
}

void SimSession::monitorGone(uint64_t client)
{
    if (monitorClients_.erase(client) && monitorClients_.empty() && !monitorForSession_)
        monitor_.reset();
}

bool SimSession::wordState(const WordCall& c) { return stateWord("state", c.args, c.lineno); }

bool SimSession::wordSave(const WordCall& c) { return stateWord("save", c.args, c.lineno); }

bool SimSession::wordRestore(const WordCall& c) { return stateWord("restore", c.args, c.lineno); }

bool SimSession::wordGraph(const WordCall& c) { return stateWord("graph", c.args, c.lineno); }

bool SimSession::stateWord(const std::string& name, const std::vector<std::string>& args, int lineno)
{
    auto current = [&](AudioState& s, std::string& error) {
        settle();
        waitForRegistrations(*driver_, ledger_->routesMade());
        RegisterValues regs;
        for (const std::string& reg : RegisterBank::names())
            if (RegisterBank::isCoefficientFile(reg))
                regs.coefficients[RegisterBank::filterIndex(reg)] = bank_->coefficients(RegisterBank::filterIndex(reg));
            else
                regs.values[reg] = bank_->get(reg);
        return decode_state(regs, ledger_->tables(*service_, *driver_).dump(), s, error);
    };
    AudioState now;
    std::string error;

    if (name == "state") {
        bool json = false, coefficients = false;
        for (const std::string& a : args) {
            if (a == "json")
                json = true;
            else if (a == "coefficients")
                coefficients = true;
            else
                return fail(lineno, "'" + a + "' is neither json nor coefficients");
        }
        if (!current(now, error))
            return fail(lineno, error);
        const std::string text = json ? state_document(now, coefficients) : state_page(now, coefficients);
        std::fputs(text.c_str(), opt_.out);
        return true;
    }
    if (name == "save" || name == "graph") {
        if (!current(now, error))
            return fail(lineno, error);
        if (name == "graph") {
            if (!write_routing_graph(routing_dot(now), args[0], error))
                return fail(lineno, error);
            if (args[0] != "-")
                std::fprintf(opt_.out, "drew the routing in %s\n", args[0].c_str());
            return true;
        }
        if (!write_state_file(args[0], state_document(now, true), error))
            return fail(lineno, error);
        if (args[0] != "-")
            std::fprintf(opt_.out, "saved the audio state in %s (%s)\n", args[0].c_str(), state_summary(now).c_str());
        return true;
    }

    // restore
    bool routes = false;
    if (args.size() > 1) {
        if (args[1] != "routes")
            return fail(lineno, "'" + args[1] + "' is not routes");
        routes = true;
    }
    std::string text;
    AudioState target;
    if (!read_state_file(args[0], text, error))
        return fail(lineno, error + "; nothing sent");
    if (!parse_state_document(text, target, error))
        return fail(lineno, args[0] + ": " + error + "; nothing sent");
    if (routes && !check_routes_restorable(target, error))
        return fail(lineno, args[0] + ": " + error + "; nothing sent");
    if (!current(now, error))
        return fail(lineno, error);
    for (const ServiceCommand& c : restore_commands(target, now, routes))
        if (!command(c.code, c.payload, command_name(c.code), lineno))
            return false;
    settle();
    if (!routes && !target.outputRoutes.empty())
        std::fprintf(opt_.out,
                     "%zu output route%s of %s not opened (they belong to their clients; restore %s "
                     "routes opens them)\n",
                     target.outputRoutes.size(), target.outputRoutes.size() == 1 ? "" : "s", args[0].c_str(),
                     args[0].c_str());
    return true;
}
