// The panel's HTTP server: the page's own files, one stream of batches per open page (Server-Sent
// Events, panel_hub.h), the routing picture, and the command box's POST. Every request passes the gate
// first (panel_gate.h); bodies and streams are bounded.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "panel_gate.h"

class PanelHub;
namespace httplib {
class Server;
}

class PanelServer {
public:
    static constexpr size_t kMaxBody = 4096;   // a command line is short
    static constexpr size_t kMaxLine = 512;    // characters of one command
    static constexpr int kMaxStreams = 8;      // open pages at once
    static constexpr int kKeepAliveMs = 15000; // a stream with nothing new says so this often

    struct Handlers {
        std::function<nlohmann::json(const std::string& line)> command; // the command box (PanelFeed::command)
        std::function<std::string()> graph;                             // the SVG picture, empty when none
    };

    PanelServer(PanelHub& hub, Handlers handlers);
    ~PanelServer();
    PanelServer(const PanelServer&) = delete;
    PanelServer& operator=(const PanelServer&) = delete;

    // Binds `address`:`port` (0: a free port). `token` empty: a random one. False with `error` set.
    bool bind(const std::string& address, int port, std::string& error, const std::string& token = std::string());
    const PanelGate& gate() const { return *gate_; }
    int port() const { return port_; }

    // Serves until stop() (from any thread).
    void run();
    void stop();

private:
    void routes();

    PanelHub& hub_;
    Handlers handlers_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<PanelGate> gate_;
    int port_ = 0;
    std::atomic<int> streams_{0};
};
