/*
 * Polls the simulator on a thread of its own and turns what it reads into the hub's topics and
 * events. run() paces poll(), which connects when needed, reads the levels each time and the rest
 * on full rounds, and hands the routing text to drawGraph(); a failure goes through linkDown(),
 * and the next round connects again. command() runs on its caller's thread, takes turns with
 * poll() through sourceMutex_, then sets refresh_ to wake the loop. m_ and sourceMutex_ are never
 * held together; graphMutex_ is taken inside sourceMutex_, so keep that order.
 */
#include "panel_feed.h"

#include <time.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "audio_state.h"
#include "command_table.h"
#include "panel_hub.h"
#include "panel_source.h"
#include "register_view.h"
#include "typed_command.h"

namespace {

// The wait between two polls, not a fixed period: the time a poll takes comes on top.
constexpr auto kTick = std::chrono::milliseconds(100); // levels: about ten a second
constexpr int kFullEvery = 3;                          // state, figures, events: every third tick
constexpr auto kRetry = std::chrono::milliseconds(500);
constexpr auto kGraphEvery = std::chrono::seconds(1); // Graphviz at most once a second

double wallClock()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

nlohmann::json registerRows(const RegisterSnapshot& regs)
{
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& r : regs) {
        // The name is what follows the first slash; without one, find gives npos, npos + 1 wraps
        // to 0 and the whole key is the name.
        nlohmann::json row = {{"register", r.first}, {"name", r.first.substr(r.first.find('/') + 1)}};
        if (r.second.words.empty()) {
            row["value"] = r.second.value;
            row["meaning"] = describe_register(r.first, r.second.value);
        } else {
            // A filter's coefficients: the row says whether they changed, by a digest of the words.
            uint64_t digest = 1469598103934665603ull;
            // The multiplication wraps in 64 bits, which is well defined for unsigned values, and
            // makes the digest depend on the order of the words as well as on their values.
            for (uint32_t w : r.second.words)
                digest = (digest ^ w) * 1099511628211ull;
            row["words"] = r.second.words.size();
            row["digest"] = digest;
        }
        rows.push_back(row);
    }
    return rows;
}

// The timeslots the routing uses: a meter for each, whether it carries audio or not.
nlohmann::json usedTimeslots(const AudioState& s)
{
    // A set, because one timeslot may be a source, a member and a route at once; it also gives the
    // list in ascending order.
    std::set<int> used;
    for (const AudioState::Output* o : {&s.speaker, &s.demod})
        if (o->timeslot < 63)
            used.insert(int(o->timeslot));
    // A filter with a source uses two timeslots, the one it reads and its own: filter 2 adds its
    // source and 15 + 2 = 17. A negative source means the filter is not routed.
    for (size_t f = 0; f < s.filters.size(); ++f)
        if (s.filters[f].source >= 0) {
            used.insert(s.filters[f].source);
            used.insert(15 + int(f));
        }
    // A summing output counts only when it has members: output 1 adds 36 + 1 = 37 and each
    // member's timeslot.
    for (size_t b = 0; b < s.summing.size(); ++b)
        if (!s.summing[b].members.empty()) {
            used.insert(36 + int(b));
            used.insert(s.summing[b].members.begin(), s.summing[b].members.end());
        }
    for (const AudioState::OutRoute& r : s.outputRoutes)
        used.insert(r.timeslot);
    // Here the index is the timeslot and the entry only tells whether something is routed to it.
    for (size_t r = 0; r < s.inputRoutes.size(); ++r)
        if (s.inputRoutes[r] >= 0)
            used.insert(int(r));
    return nlohmann::json(std::vector<int>(used.begin(), used.end()));
}

nlohmann::json commandList()
{
    nlohmann::json list = nlohmann::json::array();
    for (const CommandInfo& c : audio_commands())
        list.push_back({{"name", c.name}, {"code", c.code}, {"words", c.words}, {"arguments", c.arguments}});
    return list;
}

} // namespace

PanelFeed::PanelFeed(PanelSource& source, PanelHub& hub, std::string workDir)
    : source_(source), hub_(hub), workDir_(std::move(workDir))
{
    // Published before the thread starts, so that a page opened early already finds the command
    // list and a link state.
    hub_.publish("commands", commandList());
    hub_.publish("link", {{"connected", false}, {"socket", source_.socketPath()}, {"error", "connecting"}});
}

PanelFeed::~PanelFeed() { stop(); }

// A second call while the thread exists does nothing. stop_ is never cleared, so a feed that was
// stopped does not poll again.
void PanelFeed::start()
{
    std::lock_guard<std::mutex> lock(m_);
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
}

void PanelFeed::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    // The join happens without m_, because run() must take it again to see stop_ and leave. The
    // joinable test lets the destructor call stop() after an explicit one.
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Called with sourceMutex_ held. The event is added only when a working link breaks, and the topic
// is published then or when the reason changes, so retries that fail alike stay quiet. Both tests
// need the old connected_ and lastError_, which are therefore overwritten last.
void PanelFeed::linkDown(const std::string& why)
{
    if (connected_)
        hub_.addEvent({{"kind", "panel"}, {"time", wallClock()}, {"text", "the simulator went away: " + why}});
    if (connected_ || why != lastError_)
        hub_.publish("link", {{"connected", false}, {"socket", source_.socketPath()}, {"error", why}});
    connected_ = false;
    lastError_ = why;
}

void PanelFeed::run()
{
    std::unique_lock<std::mutex> lock(m_);
    for (int tick = 0; !stop_; ++tick) {
        const bool full = refresh_ || tick % kFullEvery == 0;
        // Cleared before the poll, not after it: a command that comes during the poll sets it
        // again, and the wait below then returns at once with a full round next.
        refresh_ = false;
        // m_ is released while polling, since a slow simulator would otherwise hold up stop() and
        // the end of command().
        lock.unlock();
        const bool up = poll(full);
        lock.lock();
        cv_.wait_for(lock, up ? kTick : kRetry, [&] { return stop_ || refresh_; });
    }
}

bool PanelFeed::poll(bool full)
{
    std::lock_guard<std::mutex> source(sourceMutex_);
    std::string error;
    if (!connected_) {
        if (!source_.connect(error)) {
            linkDown(error);
            return false;
        }
        connected_ = true;
        lastError_.clear();
        // A new connection reads the events from the start, as the old position belonged to the
        // previous link.
        nextEvent_ = 0;
        hub_.publish("link", {{"connected", true}, {"socket", source_.socketPath()}});
        hub_.addEvent({{"kind", "panel"}, {"time", wallClock()}, {"text", "connected to " + source_.socketPath()}});
        // A connection may come up on any tick, so the state is read now and does not wait for the
        // next third one.
        full = true;
    }
    nlohmann::json levels;
    bool live = false;
    if (!source_.levels(levels, live, error)) {
        linkDown(error);
        return false;
    }
    levels["live"] = live;
    hub_.publish("levels", std::move(levels));
    if (!full)
        return true;

    RegisterSnapshot regs;
    AudioState state;
    nlohmann::json figures, events;
    // All three answers must arrive before any is published, so a failure halfway leaves the
    // previous registers, state and routes in place.
    if (!source_.state(regs, state, error) || !source_.routeFigures(figures, error) ||
        !source_.events(nextEvent_, events, error)) {
        source_.close();
        linkDown(error);
        return false;
    }
    hub_.publish("registers", registerRows(regs));
    hub_.publish("state", {{"page", state_page(state, false)}, {"used", usedTimeslots(state)}});
    hub_.publish("routes", std::move(figures));
    // value() returns a copy of the array, so moving its elements out leaves the answer intact for
    // reading "next" below.
    for (auto& e : events.value("events", nlohmann::json::array()))
        hub_.addEvent(std::move(e));
    nextEvent_ = events.value("next", nextEvent_);
    drawGraph(routing_dot(state));
    return true;
}

// Called from poll() with sourceMutex_ held, which guards the texts and graphDue_. A changed text
// waits in pendingDot_ until a second has passed since the last drawing began; newer texts replace
// it meanwhile, so three changes within that second cost one drawing, of the last.
void PanelFeed::drawGraph(const std::string& dot)
{
    if (dot != lastDot_)
        pendingDot_ = dot;
    const auto now = std::chrono::steady_clock::now();
    if (pendingDot_.empty() || now < graphDue_)
        return;
    graphDue_ = now + kGraphEvery;
    // Recorded before drawing, so a text that Graphviz fails on is not tried again on every full
    // round.
    lastDot_ = pendingDot_;
    pendingDot_.clear();
    const std::string path = workDir_ + "/graph.svg";
    std::string error, svg;
    if (write_routing_graph(lastDot_, path, error)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        svg = text.str();
    }
    uint64_t version;
    {
        // Held only for the swap, not while Graphviz runs, so graph() is not kept waiting by a
        // drawing. Picture and version change together; after a failure the old pair stays and the
        // topic carries the error.
        std::lock_guard<std::mutex> lock(graphMutex_);
        if (!svg.empty())
            svg_ = svg;
        version = svg.empty() ? graphVersion_ : ++graphVersion_;
    }
    nlohmann::json topic = {{"version", version}};
    if (svg.empty())
        topic["error"] = error.empty() ? "Graphviz drew nothing" : error;
    hub_.publish("graph", topic);
}

std::string PanelFeed::graph(uint64_t* version) const
{
    std::lock_guard<std::mutex> lock(graphMutex_);
    if (version)
        *version = graphVersion_;
    return svg_;
}

nlohmann::json PanelFeed::command(const std::string& line)
{
    // The check needs no simulator, so a refused line returns before any lock is taken.
    const TypedCommand typed = check_typed_command(line);
    nlohmann::json out = {{"sent", false}, {"command", typed.name}, {"problems", typed.problems}};
    if (!typed.ok)
        return out;
    if (!typed.note.empty())
        out["note"] = typed.note;
    {
        std::lock_guard<std::mutex> source(sourceMutex_);
        std::string error;
        RegisterSnapshot before, after;
        AudioState state;
        if (!connected_) {
            out["problems"] = {"no simulator: " + (lastError_.empty() ? std::string("not connected") : lastError_)};
            return out;
        }
        // The registers are read before sending, so that the changes can be told by comparison; if
        // this read fails, nothing is sent.
        if (!source_.state(before, state, error) || !source_.send(typed.code, typed.payload, error)) {
            out["problems"] = {error};
            return out;
        }
        // Set before the second read: the command is out by then, and a failed read only makes the
        // changes unknown.
        out["sent"] = true;
        out["changes"] = source_.state(after, state, error)
            ? register_changes(before, after)
            : std::vector<std::string>{"(changes unknown: " + error + ")"};
    }
    {
        // sourceMutex_ is released by now, so the woken thread can poll at once.
        std::lock_guard<std::mutex> lock(m_);
        refresh_ = true;
    }
    cv_.notify_all();
    return out;
}
