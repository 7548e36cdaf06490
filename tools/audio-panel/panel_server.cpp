/*
 * Serves the panel's page, streams batches to it and passes its commands to the handlers it was
 * built with. bind() must succeed before run(): it takes the port, builds the gate and registers
 * the routes. A pre-routing handler sees each request before its route and answers it itself when
 * the gate says no. Each open stream holds a worker thread and a place in streams_ until it ends.
 */
#include "panel_server.h"

#include <httplib.h>

#include "panel_files.h"
#include "panel_hub.h"

namespace {

void refuse(httplib::Response& res, int status, const std::string& why)
{
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// What the page may do and load: its own files and its own server, nothing inline, no frames.
const char* const kPolicy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

} // namespace

PanelServer::PanelServer(PanelHub& hub, Handlers handlers)
    : hub_(hub), handlers_(std::move(handlers)), http_(std::make_unique<httplib::Server>())
{
    // An open stream keeps its thread for as long as it lasts. With 8 streams at most, a pool of
    // 12 leaves 4 threads for pages and commands.
    http_->new_task_queue = [] { return new httplib::ThreadPool(kMaxStreams + 4); };
    http_->set_payload_max_length(kMaxBody);
    http_->set_keep_alive_max_count(100);
    // Refusals carry these too. No-store matters because the page served at / has the token
    // written into it.
    http_->set_default_headers({{"Content-Security-Policy", kPolicy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"}});
}

PanelServer::~PanelServer() { stop(); }

bool PanelServer::bind(const std::string& address, int port, std::string& error, const std::string& token)
{
    if (port == 0)
        port_ = http_->bind_to_any_port(address);
    else
        port_ = http_->bind_to_port(address, port) ? port : -1;
    if (port_ <= 0) {
        error = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
            (port ? "taken, or not an address of this machine" : "not an address of this machine");
        return false;
    }
    // Built only now, as the gate needs the port really taken, which for port 0 is known only
    // after binding. The handlers set by routes() refer to this gate, so it must stay in place
    // while they can run.
    gate_ = std::make_unique<PanelGate>(address, port_, token);
    routes();
    return true;
}

void PanelServer::routes()
{
    const PanelGate& gate = *gate_;
    http_->set_pre_routing_handler([&gate](const httplib::Request& req, httplib::Response& res) {
        if (!gate.hostAllowed(req.get_header_value("Host"))) {
            refuse(res, 403, "this panel answers to its own address only");
            return httplib::Server::HandlerResponse::Handled;
        }
        // The first visit carries the token in the address; from then on the cookie does, and the
        // address loses it (no token in the history or in a reader's view of the screen).
        if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
            if (!gate.tokenMatches(req.get_param_value("token"))) {
                refuse(res, 403, "wrong token: open the address audio-panel printed");
                return httplib::Server::HandlerResponse::Handled;
            }
            res.set_header("Set-Cookie", gate.cookieHeader());
            res.set_redirect("/", 303);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!gate.cookieCarriesToken(req.get_header_value("Cookie"))) {
            refuse(res, 403, "no token: open the address audio-panel printed");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A command must also name the token in a header, which no other site's page can set.
        if (req.method != "GET" && !gate.tokenMatches(req.get_header_value("X-Panel-Token"))) {
            refuse(res, 403, "a command needs the panel's token");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    http_->Get("/", [&gate](const httplib::Request&, httplib::Response& res) {
        std::string page = panel_file("/")->text;
        const std::string mark = "{{TOKEN}}";
        // Only the first mark is replaced, in this request's own copy of the page.
        const size_t at = page.find(mark);
        if (at != std::string::npos)
            page.replace(at, mark.size(), gate.token());
        res.set_content(page, panel_file("/")->type);
    });
    // Each lambda keeps the pointer, not the text; that holds because the paths are literals,
    // which live as long as the program.
    for (const char* path : {"/panel.js", "/panel.css", "/favicon.svg"})
        http_->Get(path, [path](const httplib::Request&, httplib::Response& res) {
            const PanelFile* f = panel_file(path);
            if (!f)
                return refuse(res, 404, "no such file");
            res.set_content(f->text, f->type);
        });
    http_->Get("/graph.svg", [this](const httplib::Request&, httplib::Response& res) {
        const std::string svg = handlers_.graph ? handlers_.graph() : std::string();
        if (svg.empty())
            return refuse(res, 404, "no routing picture yet");
        res.set_content(svg, "image/svg+xml");
    });
    http_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        // Counts first and compares after, so that two pages opening together cannot both take the
        // last place. With 8 open, the ninth makes 9, is refused and puts the count back to 8.
        if (++streams_ > kMaxStreams) {
            --streams_;
            return refuse(res, 503, "too many open pages");
        }
        // Shared, because the provider is called again and again after this handler has returned
        // and must go on from where it was.
        auto cursor = std::make_shared<PanelHub::Cursor>();
        auto first = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, cursor, first](size_t, httplib::DataSink& sink) {
                if (*first) {
                    *first = false;
                    static const char retry[] = "retry: 1000\n\n"; // a page comes back within a second
                    return sink.write(retry, sizeof retry - 1);
                }
                std::string batch;
                if (hub_.next(*cursor, batch, kKeepAliveMs)) {
                    // An empty line ends the event. The batch must hold no line break of its own,
                    // which would end the data field early.
                    batch = "data: " + batch + "\n\n";
                    return sink.write(batch.data(), batch.size());
                }
                // Returning false ends the stream. Asked only when next() gave nothing, so a batch
                // in hand still goes out.
                if (hub_.closed())
                    return false;
                static const char alive[] = ": alive\n\n"; // finds a page that went
                return sink.write(alive, sizeof alive - 1);
            },
            [this](bool) { --streams_; });
    });
    http_->Post("/command", [this](const httplib::Request& req, httplib::Response& res) {
        // With exceptions off, text that is no JSON gives a discarded value, which is no object
        // and gets the same 400. contains() must come before [], which on a const object needs the
        // key to exist.
        const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("line") || !body["line"].is_string())
            return refuse(res, 400, "a command is {\"line\": \"AUD_... words\"}");
        const std::string line = body["line"].get<std::string>();
        if (line.size() > kMaxLine)
            return refuse(res, 413, "a command line is at most " + std::to_string(kMaxLine) + " characters");
        const nlohmann::json reply = handlers_.command
            ? handlers_.command(line)
            : nlohmann::json{{"sent", false}, {"problems", {"no simulator"}}};
        res.set_content(reply.dump(), "application/json");
    });
}

void PanelServer::run() { http_->listen_after_bind(); }

void PanelServer::stop()
{
    // Closed first: a stream with nothing new then ends on closed() instead of sending another
    // keep-alive and holding its thread.
    hub_.close();
    if (http_)
        http_->stop();
}
