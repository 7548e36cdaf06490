// The panel's server logic without a browser: who is let in (token, Host), what a page is sent and how
// often (the hub's batches), and that nothing refused reaches the instrument.
#include <httplib.h>
// The resolver's old names come with it (STATUS among them), and the queue service's header has its own.
#undef STATUS

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "instrument.h"
#include "instrument_fixture.h"
#include "panel_feed.h"
#include "panel_gate.h"
#include "panel_hub.h"
#include "panel_server.h"
#include "panel_source.h"
#include "running_sim.h"

namespace {

// Bound for waits that are expected to succeed. They return as soon as their condition holds, so
// the length costs time only when a test fails.
constexpr int kWaitMs = 20000;

// ---------------------------------------------------------------------------------------------------
// The gate

TEST(PanelGate, TheHostHeaderMustNameThePanelItself)
{
    // Both gates share a port and a token, so the address they were built with is the one thing
    // that tells their answers apart.
    const PanelGate loopback("127.0.0.1", 8025, "t");
    const PanelGate named("192.168.1.5", 8025, "t");
    // The gate is held by reference, so both gates have to be declared before the table and
    // outlive it.
    struct Case {
        const PanelGate& gate;
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {loopback, "127.0.0.1:8025", true},
        {loopback, "localhost:8025", true},
        {loopback, "LocalHost:8025", true},
        {loopback, "[::1]:8025", true},
        {loopback, "127.0.0.1", false}, // a browser always names a port that is not 80
        {loopback, "127.0.0.1:8026", false},
        {loopback, "evil.example:8025", false}, // a rebound name: the address is ours, the page is not
        {loopback, "127.0.0.1.evil.example:8025", false},
        {loopback, "localhost:8025.evil.example", false},
        {loopback, "", false},
        {loopback, "192.168.1.5:8025", false},
        {named, "192.168.1.5:8025", true},
        {named, "127.0.0.1:8025", true},
        {named, "192.168.1.6:8025", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.gate.hostAllowed(c.host), c.allowed) << c.host;
}

// The cookie's name carries the port because browsers do not keep cookies of different ports on
// one host apart. Without it, two panels on one machine would overwrite each other's cookie.
TEST(PanelGate, OnlyThePanelsOwnCookieWithTheWholeTokenLetsIn)
{
    const PanelGate gate("127.0.0.1", 8025, "0123456789abcdef");
    struct Case {
        const char* cookie;
        bool in;
    };
    // The wanted cookie may stand anywhere in the list, but its name and value are compared whole
    // and with case. Fifteen of the sixteen digits, or one digit too many, are refused just like
    // no value.
    const Case cases[] = {
        {"audio_panel_8025=0123456789abcdef", true},
        {"theme=dark; audio_panel_8025=0123456789abcdef; other=1", true},
        {"", false},
        {"audio_panel_8025=", false},
        {"audio_panel_8025=0123456789abcde", false},   // a prefix
        {"audio_panel_8025=0123456789abcdef0", false}, // longer
        {"audio_panel_8026=0123456789abcdef", false},  // another panel's
        {"xaudio_panel_8025=0123456789abcdef", false},
        {"audio_panel_8025=0123456789ABCDEF", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gate.cookieCarriesToken(c.cookie), c.in) << c.cookie;
    // HttpOnly keeps page scripts from reading the cookie, and SameSite=Strict keeps the browser
    // from adding it to requests that another site starts.
    EXPECT_NE(gate.cookieHeader().find("HttpOnly"), std::string::npos);
    EXPECT_NE(gate.cookieHeader().find("SameSite=Strict"), std::string::npos);
    // The address carries the token for the first visit, before the browser holds a cookie.
    EXPECT_EQ(gate.url(), "http://127.0.0.1:8025/?token=0123456789abcdef");
    // An IPv6 address needs brackets in a URL, since its own colons would otherwise run into the
    // one before the port.
    EXPECT_EQ(PanelGate("::1", 8025, "t").url(), "http://[::1]:8025/?token=t");
}

TEST(PanelGate, TokensAreFreshAndLongEnough)
{
    // A set drops duplicates, so 50 entries after 50 insertions prove that no two tokens were
    // equal.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string t = PanelGate::randomToken();
        // 32 hexadecimal digits at 4 bits each make 128 bits.
        EXPECT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
    // A gate built without a token makes its own, so two gates with equal address and port still
    // differ.
    EXPECT_NE(PanelGate("127.0.0.1", 1).token(), PanelGate("127.0.0.1", 1).token());
}

// ---------------------------------------------------------------------------------------------------
// The hub: batches

nlohmann::json parseBatch(const std::string& text) { return nlohmann::json::parse(text); }

// The cursor is the page's place in the hub: next() compares it with what was published and hands
// over just the difference. Values published between two calls merge, so a slow page skips old
// values and no queue builds up.
TEST(PanelHub, ABatchCarriesTheLatestValueOfEachTopicOnce)
{
    PanelHub hub;
    PanelHub::Cursor view;
    // All 1000 values are published before the first next(), so 0 to 998 are overwritten and the
    // batch holds 999 alone.
    for (int i = 0; i < 1000; ++i)
        hub.publish("levels", {{"n", i}});
    hub.publish("registers", {{"mstr_vol", 0x8000}});
    std::string text;
    ASSERT_TRUE(hub.next(view, text, kWaitMs));
    nlohmann::json b = parseBatch(text);
    EXPECT_EQ(b["topics"]["levels"]["n"], 999);
    EXPECT_EQ(b["topics"]["registers"]["mstr_vol"], 0x8000);

    // Only what changed since: an equal value is nothing new.
    hub.publish("registers", {{"mstr_vol", 0x8000}});
    hub.publish("levels", {{"n", 1000}});
    ASSERT_TRUE(hub.next(view, text, kWaitMs));
    b = parseBatch(text);
    // One topic, because publishing the registers again with an equal value did not count as a
    // change.
    EXPECT_EQ(b["topics"].size(), 1u);
    EXPECT_EQ(b["topics"]["levels"]["n"], 1000);
    hub.publish("registers", {{"mstr_vol", 0x8000}});
    // Here running out of time is the expected result and the test waits it out in full, hence 300
    // ms instead of kWaitMs.
    EXPECT_FALSE(hub.next(view, text, 300)) << text;

    // A page that comes later gets everything as it stands.
    PanelHub::Cursor late;
    // Nothing was published since the last call, yet a fresh cursor has seen nothing, so it gets
    // both topics.
    ASSERT_TRUE(hub.next(late, text, kWaitMs));
    EXPECT_EQ(parseBatch(text)["topics"].size(), 2u);
}

// Unlike topics, events do not replace one another. The hub keeps the last kEvents of them, and a
// cursor that falls further behind is told how many it missed.
TEST(PanelHub, EventsAreKeptBoundedAndEachIsSentOnce)
{
    PanelHub hub;
    PanelHub::Cursor early;
    hub.addEvent({{"n", 0}});
    std::string text;
    ASSERT_TRUE(hub.next(early, text, kWaitMs));
    EXPECT_EQ(parseBatch(text)["events"].size(), 1u);

    // The early cursor already has event 0. Events 1 to kEvents + 300 follow and the hub has room
    // for kEvents, so 1 to 300 are gone when the cursor asks again, and the oldest it can get is
    // 301.
    const int more = int(PanelHub::kEvents) + 300;
    for (int i = 1; i <= more; ++i)
        hub.addEvent({{"n", i}});
    ASSERT_TRUE(hub.next(early, text, kWaitMs));
    nlohmann::json b = parseBatch(text);
    ASSERT_EQ(b["events"].size(), PanelHub::kEvents);
    EXPECT_EQ(b["events"].front()["n"], more - int(PanelHub::kEvents) + 1); // oldest first
    EXPECT_EQ(b["events"].back()["n"], more);
    // Counted for this cursor: event 0 has left the hub as well, but it was delivered before and
    // is not missing.
    EXPECT_EQ(b["dropped"], 300);
    hub.addEvent({{"n", more + 1}});
    ASSERT_TRUE(hub.next(early, text, kWaitMs));
    b = parseBatch(text);
    ASSERT_EQ(b["events"].size(), 1u);
    EXPECT_EQ(b["events"][0]["n"], more + 1);
    // The count belongs to one batch and starts again at zero for the next.
    EXPECT_EQ(b["dropped"], 0);
}

TEST(PanelHub, APageGetsAtMostOneBatchPerInterval)
{
    const auto interval = std::chrono::milliseconds(200);
    PanelHub hub(interval);
    // Atomic, because the flood thread reads it while this thread sets it.
    std::atomic<bool> done{false};
    // A flood: a new value all the time.
    std::thread flood([&] {
        // Each value differs from the one before, so there is news whenever the hub looks and the
        // interval is what holds a batch back.
        for (int i = 0; !done; ++i)
            hub.publish("levels", {{"n", i}});
    });
    PanelHub::Cursor view;
    std::string text;
    // Each batch comes no sooner than an interval after the one before was made (which a loaded machine
    // may hand to this thread late: the time it was made is what the cursor's due time counts from).
    ASSERT_TRUE(hub.next(view, text, kWaitMs));
    for (int k = 1; k < 4; ++k) {
        // Taken before the call, since next() moves the cursor's due time on for the batch after.
        const auto due = view.due;
        ASSERT_TRUE(hub.next(view, text, kWaitMs));
        // Just the lower bound is checked. A late thread makes the time larger, so a loaded
        // machine cannot fail this.
        EXPECT_GE(std::chrono::steady_clock::now(), due) << "batch " << k;
    }
    // The flag has to be set before the join, or the flood would never end.
    done = true;
    flood.join();
}

TEST(PanelHub, ClosingEndsEveryWaitingStream)
{
    PanelHub hub;
    PanelHub::Cursor view;
    std::string text;
    // close() may run before next() begins to wait or during the wait. Both orders must end in
    // false, and nothing is published that could make it true.
    std::thread closer([&] { hub.close(); });
    EXPECT_FALSE(hub.next(view, text, kWaitMs));
    closer.join();
    EXPECT_TRUE(hub.closed());
}

// ---------------------------------------------------------------------------------------------------
// The server, with a stand-in for the simulator that counts what reaches it

class FakeSimulator : public PanelSource {
public:
    // 0x8000 is what the real simulator holds in this register at the start, so the changes
    // reported below read the same as there.
    FakeSimulator() : PanelSource(Where{}) { registers_["kavoac97/mstr_vol"].value = 0x8000; }

    std::string socketPath() const override { return "fake"; }
    bool connect(std::string&) override { return true; }
    void close() override {}
    // Hands out a copy made under the lock and leaves the AudioState as the caller passed it. The
    // server runs on a thread of its own, so a send() can come while the registers are read.
    bool state(RegisterSnapshot& registers, AudioState&, std::string&) override
    {
        std::lock_guard<std::mutex> lock(m_);
        registers = registers_;
        return true;
    }
    // The arrays are empty but present, so a reader finds the keys it looks up and no entries.
    bool routeFigures(nlohmann::json& figures, std::string&) override
    {
        figures = {{"output_routes", nlohmann::json::array()}, {"input_routes", nlohmann::json::array()}};
        return true;
    }
    bool events(uint64_t, nlohmann::json& events, std::string&) override
    {
        events = {{"events", nlohmann::json::array()}, {"next", 0}};
        return true;
    }
    // Claims to be live with no timeslots, which is enough for a levels topic to appear in the
    // stream.
    bool levels(nlohmann::json& levels, bool& live, std::string&) override
    {
        live = true;
        levels = {{"timeslots", nlohmann::json::array()}};
        return true;
    }
    // Counts each call whatever its code, so a command that slipped past the checks would show in
    // sentCount(). The volume goes to bits 8 and up with bit 15 kept set: 6 gives 0x8000 | 0x0600
    // = 0x8600.
    bool send(uint32_t code, const std::vector<uint32_t>& payload, std::string&) override
    {
        std::lock_guard<std::mutex> lock(m_);
        ++sent;
        if (code == AUD_SPKR_VOL && payload.size() == 1)
            registers_["kavoac97/mstr_vol"].value = 0x8000 | payload[0] << 8;
        return true;
    }
    int sentCount()
    {
        std::lock_guard<std::mutex> lock(m_);
        return sent;
    }

private:
    // Guards registers_ and sent, which the test thread and the server's side both reach.
    std::mutex m_;
    RegisterSnapshot registers_;
    int sent = 0;
};

// A real server and feed on a loopback port, with FakeSimulator at the far end. Requests travel by
// HTTP through the server to the feed's command() and on to the source; what the feed publishes
// goes through the hub to the pages.
class PanelServerTest : public ::testing::Test {
protected:
    // The server knows the feed only through these two functions. They capture this, so the feed
    // must live as long as the server can call them.
    PanelServerTest()
        : feed(sim, hub, dir.path()),
          server(hub, {[this](const std::string& line) { return feed.command(line); }, [this] { return feed.graph(); }})
    {
    }
    void SetUp() override
    {
        // Port 0 lets the system choose a free port, so tests that run side by side do not
        // collide. server.port() tells which one it was.
        std::string error;
        ASSERT_TRUE(server.bind("127.0.0.1", 0, error)) << error;
        feed.start();
        http = std::thread([this] { server.run(); });
        // Any response at all ends this wait, whatever its status: it shows that run() is
        // answering. The request carries no token.
        ASSERT_TRUE(wait_until([&] { return client().Get("/favicon.svg") != nullptr; }, kWaitMs));
        // Commands are taken once the feed has met the simulator.
        ASSERT_TRUE(wait_until([&] { return hub.latest("link").value("connected", false); }, kWaitMs));
    }
    // stop() makes run() return so that the join can end, and the feed stops last because requests
    // still being handled call into it. http is not joinable when SetUp failed before starting it.
    void TearDown() override
    {
        server.stop();
        if (http.joinable())
            http.join();
        feed.stop();
    }

    // A new client for each use, so no connection or state carries over from one request to the
    // next.
    httplib::Client client() const
    {
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(20, 0);
        return c;
    }
    std::string cookie() const { return server.gate().cookieName() + "=" + server.gate().token(); }
    // A command needs the token twice, in the cookie and in a header. Another site's page could at
    // best cause the cookie to be sent, but it does not know the header's value.
    httplib::Headers withToken() const { return {{"Cookie", cookie()}, {"X-Panel-Token", server.gate().token()}}; }
    static std::string commandBody(const std::string& line) { return nlohmann::json{{"line", line}}.dump(); }

    // The order of declaration matters: the feed takes the directory, simulator and hub, and the
    // server takes the hub and calls the feed. Members are built in this order and destroyed in
    // reverse.
    TempDir dir{"panel"};
    FakeSimulator sim;
    PanelHub hub;
    PanelFeed feed;
    PanelServer server;
    std::thread http;
};

TEST_F(PanelServerTest, RequestsWithoutTheTokenOrFromAForeignHostAreRefusedAndSendNothing)
{
    // A body that is accepted further down, so in the refused cases the headers alone decide.
    const std::string good = commandBody("AUD_SPKR_VOL 6");
    const std::string token = server.gate().token();
    const std::string own = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    };
    // Each row leaves out or spoils one thing. The last two have the right token in both places
    // and fail on the Host header alone.
    const Case cases[] = {
        {"no token at all", {}, 403},
        {"the cookie without the header", {{"Cookie", cookie()}}, 403},
        {"the header without the cookie", {{"X-Panel-Token", token}}, 403},
        {"a wrong token in both",
         {{"Cookie", server.gate().cookieName() + "=" + std::string(32, '0')}, {"X-Panel-Token", std::string(32, '0')}},
         403},
        {"a foreign Host",
         {{"Host", "evil.example:" + std::to_string(server.port())}, {"Cookie", cookie()}, {"X-Panel-Token", token}},
         403},
        {"the right Host on another port",
         {{"Host", "127.0.0.1:1"}, {"Cookie", cookie()}, {"X-Panel-Token", token}},
         403},
    };
    for (const Case& c : cases) {
        auto res = client().Post("/command", c.headers, good, "application/json");
        // A refusal has to be an HTTP answer; a dropped connection would give an empty result and
        // fail here.
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
    }
    // Nor may a page be read without the token, or from another name.
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
    // The accepted page contains the token, so the refusal must not echo it.
    EXPECT_EQ(page->body.find(token), std::string::npos);
    page = client().Get("/events", {{"Host", "evil.example:" + std::to_string(server.port())}, {"Cookie", cookie()}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
    // Checked before the accepted command is sent, so that the 1 further down can come from that
    // command alone.
    EXPECT_EQ(sim.sentCount(), 0);

    // The same command with the token is sent, once.
    auto res = client().Post("/command", withToken(), good, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(sim.sentCount(), 1);
    (void)own;
}

TEST_F(PanelServerTest, OversizedRequestsAreRefusedUnreadAndSendNothing)
{
    // A body beyond the bound, however it is framed, and a line beyond the command's bound.
    std::string padded = commandBody("AUD_SPKR_VOL 6");
    // Inserted just before the closing brace, so the body stays valid JSON with a valid command
    // and its size is the one thing wrong with it. The padding alone is as long as the bound.
    padded.insert(padded.size() - 1, ", \"pad\": \"" + std::string(PanelServer::kMaxBody, 'x') + "\"");
    auto res = client().Post("/command", withToken(), padded, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);

    httplib::Client chunked = client();
    const std::string big(PanelServer::kMaxBody * 4, ' ');
    // A provider without a length makes the library send the body in chunks and with no
    // Content-Length. The server cannot refuse it from the headers and has to count while it
    // reads.
    res = chunked.Post(
        "/command", withToken(),
        [&](size_t offset, httplib::DataSink& sink) {
            // The offset is how much was sent so far. Pieces of up to 1024 bytes go out until it
            // reaches the size, then done() ends the body.
            if (offset < big.size())
                sink.write(big.data() + offset, std::min<size_t>(1024, big.size() - offset));
            else
                sink.done();
            return true;
        },
        "application/json");
    // Refused (the HTTP library says 400 for a chunked body cut off at the bound), or the connection
    // closed on it.
    if (res) {
        EXPECT_TRUE(res->status == 413 || res->status == 400) << res->status;
    }

    // The spaces alone are as long as the bound on a line, while the command in front of them is a
    // valid one.
    res = client().Post("/command", withToken(),
                        commandBody("AUD_SPKR_VOL 6" + std::string(PanelServer::kMaxLine, ' ')), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(sim.sentCount(), 0);
}

TEST_F(PanelServerTest, ARefusedCommandSaysWhyAndSendsNothing)
{
    struct Case {
        const char* line;
        const char* says;
    };
    // These requests are well formed and their commands are not, so the answer is 200 with sent
    // false and the reasons listed.
    const Case cases[] = {
        {"AUD_SPKR_VOL 40", "VOLUME 40 is out of range (0..31)"},
        {"AUD_SPKR_VOL", "takes 1"},
        {"AUD_SPKR_VOLUME 3", "did you mean AUD_SPKR_VOL?"},
        {"spkr vol 3", "did you mean AUD_SPKR_VOL?"},
        {"AUD_FILTER_SRC 12 4", "out of range"},
        {"regs", "unknown command"},
        {"", "no command"},
    };
    for (const Case& c : cases) {
        auto res = client().Post("/command", withToken(), commandBody(c.line), "application/json");
        ASSERT_TRUE(res) << c.line;
        ASSERT_EQ(res->status, 200) << c.line;
        const nlohmann::json r = nlohmann::json::parse(res->body);
        EXPECT_FALSE(r["sent"]) << c.line;
        EXPECT_NE(r["problems"].dump().find(c.says), std::string::npos) << c.line << ": " << r.dump();
    }
    // In contrast to the table above, the body itself is wrong: no JSON, a line that is no string,
    // and JSON that is no object.
    for (const char* body : {"AUD_SPKR_VOL 6", "{\"line\": 6}", "[]"}) {
        auto res = client().Post("/command", withToken(), body, "application/json");
        ASSERT_TRUE(res) << body;
        EXPECT_EQ(res->status, 400) << body;
    }
    EXPECT_EQ(sim.sentCount(), 0);

    // The name is taken in lower case and reported back in the table's spelling.
    auto res = client().Post("/command", withToken(), commandBody("aud_spkr_vol 6"), "application/json");
    ASSERT_TRUE(res);
    const nlohmann::json r = nlohmann::json::parse(res->body);
    EXPECT_TRUE(r["sent"]);
    EXPECT_EQ(r["command"], "AUD_SPKR_VOL");
    ASSERT_EQ(r["changes"].size(), 1u) << r.dump();
    // Volume 6 turns 0x8000 into 0x8600. Bit 15 is still set, hence "off": setting a volume does
    // not switch the speaker on.
    EXPECT_EQ(r["changes"][0], "mstr_vol 0x8000 \u2192 0x8600: speaker volume 6, off");
    EXPECT_EQ(sim.sentCount(), 1);
}

TEST_F(PanelServerTest, TheFirstVisitTradesTheTokenForACookieAndOnlyThePagesOwnFilesAreServed)
{
    // The redirect leads to an address without the token, so it does not stay in the address bar.
    auto res = client().Get("/?token=" + server.gate().token());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    EXPECT_EQ(res->get_header_value("Set-Cookie"), server.gate().cookieHeader());
    // Right in length and digits but wrong in value: refused, and no cookie is handed out.
    res = client().Get("/?token=" + std::string(32, 'f'));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_TRUE(res->get_header_value("Set-Cookie").empty());

    // The cookie alone is enough for reading; the header is asked for with commands.
    const httplib::Headers in = {{"Cookie", cookie()}};
    res = client().Get("/", in);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(server.gate().token()), std::string::npos); // for the command box's header
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    for (const char* path : {"/panel.js", "/panel.css", "/favicon.svg"}) {
        res = client().Get(path, in);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
    }
    // Asked with a good cookie, so 404 means that the path is not among those served and not that
    // the visitor was refused. The climb out of the directory is tried plain and percent-encoded.
    for (const char* path : {"/index.html", "/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/etc/passwd",
                             "/panel.js.bak", "/page/panel.js"}) {
        res = client().Get(path, in);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
    // Built by hand with everything a command needs, so the method is the one difference from a
    // request that is accepted.
    for (const char* method : {"PUT", "DELETE"}) {
        httplib::Request req;
        req.method = method;
        req.path = "/command";
        req.headers = withToken();
        req.body = commandBody("AUD_SPKR_VOL 6");
        res = client().send(req);
        ASSERT_TRUE(res) << method;
        EXPECT_NE(res->status, 200) << method;
    }
    EXPECT_EQ(sim.sentCount(), 0);
}

TEST_F(PanelServerTest, APageStreamsBatchesOfWhatTheFeedPublishes)
{
    std::string got;
    httplib::Client c = client();
    // The stream goes on until someone ends it, so the receiver returns false once it has seen
    // enough. That cancels the request, and the test therefore judges the collected text and not
    // the result.
    auto res = c.Get("/events", {{"Cookie", cookie()}}, [&](const char* data, size_t n) {
        // Searched in all the text so far, since a word may be split between two pieces.
        got.append(data, n);
        // Enough once a batch holds the levels and the registers.
        return !(got.find("\"levels\"") != std::string::npos && got.find("mstr_vol") != std::string::npos);
    });
    // "retry:" and "data:" are fields of the server-sent events format: the browser's delay before
    // it reconnects, and the batch itself.
    EXPECT_NE(got.find("retry: "), std::string::npos);
    EXPECT_NE(got.find("data: {"), std::string::npos);
    EXPECT_NE(got.find("\"levels\""), std::string::npos) << got.substr(0, 400);
    EXPECT_NE(got.find("mstr_vol"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------
// The panel's source against a real simulator: what it reads, what it sends, and a simulator that goes

TEST(PanelSourceAgainstAudioSim, ReadsLevelsStateAndEventsAndSendsACommand)
{
    testkit::RunningSim sim({"--live", "--tone", "4:1000:0.5"});
    ASSERT_TRUE(sim.listening());
    PanelSource source({sim.socket, 7, 0});
    std::string error;
    ASSERT_TRUE(source.connect(error)) << error;

    nlohmann::json levels;
    bool live = false;
    // The first frames may still play the generator's tone before --tone set it: until the window holds
    // only the new one, its peak and RMS are of both.
    auto near = [](const nlohmann::json& v, double want) {
        // A silent slot reports null, and get<double>() would throw on it, so the type is checked
        // first.
        return v.is_number() && std::abs(v.get<double>() - want) <= 0.1;
    };
    // A sine of amplitude 0.5 peaks at 20 log10(0.5) = -6.02 dBFS, and its RMS is 3.01 dB lower at
    // -9.03. Both lie within the tolerance of 0.1.
    ASSERT_TRUE(wait_until(
        [&] {
            return source.levels(levels, live, error) && live && near(levels["timeslots"][4]["peak_dbfs"], -6.0) &&
                near(levels["timeslots"][4]["rms_dbfs"], -9.0);
        },
        kWaitMs))
        << error << levels["timeslots"][4].dump();
    // Silence has no finite level in decibels, so it is reported as null and not as a very small
    // number.
    EXPECT_TRUE(levels["timeslots"][63]["peak_dbfs"].is_null()) << levels["timeslots"][63].dump();
    EXPECT_TRUE(levels["speaker"]["peak_dbfs"].is_null()); // muted at power-on

    RegisterSnapshot regs;
    AudioState state;
    nlohmann::json events, figures;
    ASSERT_TRUE(source.events(0, events, error)) << error; // the monitor starts here
    ASSERT_TRUE(source.state(regs, state, error)) << error;
    EXPECT_EQ(regs["kavoac97/mstr_vol"].value, 0x8000u);
    ASSERT_TRUE(source.send(AUD_SPKR_VOL, {6}, error)) << error;
    ASSERT_TRUE(source.state(regs, state, error)) << error;
    EXPECT_EQ(regs["kavoac97/mstr_vol"].value, 0x8600u);
    EXPECT_EQ(state.speaker.volume, 6);
    // The event may arrive some time after the send, hence the wait. Each try asks from 0 again,
    // so an event that an earlier try fetched cannot be missed.
    ASSERT_TRUE(wait_until(
        [&] {
            return source.events(0, events, error) && events["events"].dump().find("AUD_SPKR_VOL") != std::string::npos;
        },
        kWaitMs))
        << events.dump();
    ASSERT_TRUE(source.routeFigures(figures, error)) << error;
    EXPECT_TRUE(figures["output_routes"].is_array());

    // A simulator that goes: every call says so, and connecting fails until one is back.
    sim.stop();
    // A lost simulator makes the call itself fail, unlike one that runs without live levels.
    EXPECT_FALSE(source.levels(levels, live, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(source.connect(error));
}

TEST(PanelSourceAgainstAudioSim, ASimulatorWithoutTheLiveMatrixAnswersWithoutLevels)
{
    testkit::RunningSim sim;
    ASSERT_TRUE(sim.listening());
    PanelSource source({sim.socket, 7, 0});
    std::string error;
    ASSERT_TRUE(source.connect(error)) << error;
    nlohmann::json levels;
    // Starts as the opposite of what is expected, so the false below must have been written by the
    // call.
    bool live = true;
    // The call succeeds although there are no levels: the simulator answered, and the reason is in
    // the answer.
    ASSERT_TRUE(source.levels(levels, live, error)) << error;
    EXPECT_FALSE(live);
    EXPECT_NE(levels.value("reason", "").find("not live"), std::string::npos) << levels.dump();
}

} // namespace
