#include "sim_requests.h"

#include <cstdlib>
#include <sstream>

#include "audio.h"
#include "msgq_observe.h"
#include "route_ledger.h"
#include "sim_answers.h"
#include "sim_bus.h"
#include "sim_session.h"
#include "stream_levels.h"

namespace {

using Reply = BusSocketServer::ExtraReply;

Reply answered(const Json& answer) { return Reply{true, encode_answer(answer)}; }

Reply failed(const std::string& why) { return Reply{false, why}; }

// What the client sent before asking is on the bus already (the server forwards a connection's
// messages as it reads them): applied once the bus has delivered everything and the command task
// waits on an empty queue.
// Waited for in slices: one thread answers every client, and the simulator's shutdown waits for it.
Reply settle(SimSession& session, const std::string&)
{
    constexpr int kSettleMs = 20000;
    constexpr int kSliceMs = 100;
    for (int waited = 0; waited < kSettleMs; waited += kSliceMs) {
        if (SimSession::interrupted().load())
            return failed("the simulator is stopping");
        if (simbus::waitIdle(kSliceMs) && msgQWaitIdle(session.service().Busy, kSliceMs))
            return answered(done_answer());
    }
    return failed("the service did not settle within " + std::to_string(kSettleMs) + " ms");
}

Reply report(SimSession& session, const std::string&) { return answered(report_answer(session.report())); }

Reply reg(SimSession& session, const std::string& name)
{
    RegisterList registers;
    std::string why;
    if (name.empty() || !session.readRegisters(name, registers, why))
        return failed(name.empty() ? "usage: reg NAME" : why);
    return answered(registers_answer(registers));
}

Reply regs(SimSession& session, const std::string&)
{
    RegisterList registers;
    std::string why;
    session.readRegisters("", registers, why);
    return answered(registers_answer(registers));
}

Reply set(SimSession& session, const std::string& arguments)
{
    std::istringstream words(arguments);
    std::string name, value;
    if (!(words >> name >> value))
        return failed("usage: set NAME VALUE");
    RegisterSnapshot before, after;
    std::string why;
    if (!session.setRegister(name, value, before, after, why))
        return failed(why);
    return answered(changes_answer(before, after));
}

// The route tables in the state document's keys (route_ledger.h): the ledger's JSON as it stands.
Reply routes(SimSession& session, const std::string&) { return Reply{true, session.routeTables()}; }

Reply top(SimSession& session, const std::string&) { return Reply{true, session.routeFigures()}; }

// The bus's audio messages and the register changes after event N (bus_monitor.h).
Reply monitor(SimSession& session, const std::string& after)
{
    return Reply{true, session.monitorEvents(std::strtoull(after.c_str(), nullptr, 10))};
}

// A channel for a client's route that no other route uses, or CHAN if free.
Reply channel(SimSession& session, const std::string& arguments)
{
    std::istringstream words(arguments);
    int wanted = -1;
    if (!(words >> wanted))
        wanted = -1;
    std::string text;
    if (!session.claimChannel(wanted, text))
        return failed(text);
    return answered(channel_answer(unsigned(std::atoi(text.c_str()))));
}

// Whether a client's route is still in the table, and if not, what closed it (route_ledger.h).
Reply route(SimSession& session, const std::string& arguments)
{
    std::istringstream words(arguments);
    unsigned timeslot = 0, channel = 0, processor = 0;
    if (!(words >> timeslot >> channel >> processor))
        return failed("route needs TIMESLOT CHANNEL PROCESSOR");
    std::string closedBy;
    const bool open = session.ledger().routeOpen(processor, channel, timeslot, &closedBy);
    return answered(Json{{"open", open}, {"closed_by", closedBy.empty() ? Json(nullptr) : Json(closedBy)}});
}

Reply live(SimSession& session, const std::string&)
{
    if (!session.isLive())
        return failed("not live (started without --live)");
    return answered(done_answer());
}

// Every timeslot's level over the last tenth of a second, from the live matrix itself (stream_levels.h).
Reply levels(SimSession& session, const std::string&)
{
    if (!session.isLive())
        return failed("not live (started without --live)");
    return answered(stream_levels_answer(session.live()->levels()));
}

Reply capture_output(SimSession& session, const std::string& arguments)
{
    std::istringstream words(arguments);
    std::string stream, path;
    unsigned long long samples = 0;
    words >> stream >> samples >> std::ws;
    std::getline(words, path);
    std::string why;
    const int id = session.startOutputCapture(stream, samples, path, why);
    if (id < 0)
        return failed(why);
    return answered(capture_answer(id));
}

Reply capture_progress(SimSession& session, int id)
{
    SimSession::CaptureProgress p;
    std::string why;
    if (!session.outputCaptureStatus(id, p, why))
        return failed(why);
    return answered(capture_status_answer(p.written, p.total, p.done));
}

Reply capture_status(SimSession& session, const std::string& id)
{
    return capture_progress(session, std::atoi(id.c_str()));
}

Reply capture_end(SimSession& session, const std::string& id)
{
    session.endOutputCapture(std::atoi(id.c_str()));
    return capture_progress(session, std::atoi(id.c_str()));
}

// A route a client opened becomes the instrument's: restored routes outlive the connection that
// restored them.
Reply keep_route(SimSession& session, const std::string& arguments)
{
    std::istringstream words(arguments);
    unsigned cpu = 0, slot = 0, chan = 0;
    if (!(words >> cpu >> slot >> chan))
        return failed("usage: keep-route CPU SLOT CHAN");
    session.ledger().keep(cpu, slot, chan);
    return answered(done_answer());
}

} // namespace

const std::vector<SimRequest>& sim_requests()
{
    static const std::vector<SimRequest> table = {
        {"report", "", report},
        {"reg", "NAME", reg},
        {"regs", "", regs},
        {"set", "NAME VALUE", set},
        {"settle", "", settle},
        {"live", "", live},
        {"channel", "[CHAN]", channel},
        {"capture-output", "speaker|demod SAMPLES PATH", capture_output},
        {"capture-status", "ID", capture_status},
        {"capture-end", "ID", capture_end},
        {"routes", "", routes},
        {"route", "TIMESLOT CHANNEL PROCESSOR", route},
        {"monitor", "N", monitor},
        {"top", "", top},
        {"keep-route", "CPU SLOT CHAN", keep_route},
        {"levels", "", levels},
    };
    return table;
}

BusSocketServer::ExtraReply answer_request(SimSession& session, const std::string& request)
{
    const size_t space = request.find(' ');
    const std::string name = request.substr(0, space);
    const std::string arguments = space == std::string::npos ? "" : request.substr(space + 1);
    for (const SimRequest& r : sim_requests())
        if (name == r.name)
            return r.run(session, arguments);
    std::string known;
    for (const SimRequest& r : sim_requests())
        known += std::string(known.empty() ? "" : ", ") + r.name + (*r.arguments ? " " : "") + r.arguments;
    return failed("unknown request '" + request + "' (" + known + ")");
}
