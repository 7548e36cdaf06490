// Who may use the panel: the decisions the server makes before it serves anything, kept apart from the
// HTTP library so that they are tested on their own.
//
// Every request carries the token printed with the address: in the address's query on the first visit,
// then in a cookie; commands also in a header, which another site's page cannot set. The Host header must
// name the panel itself, so that a page of another name that resolves to this address (DNS rebinding) is
// refused.
#pragma once

#include <string>
#include <vector>

class PanelGate {
public:
    // `address` and `port` as the panel listens; `token` empty: a fresh random one.
    PanelGate(const std::string& address, int port, std::string token = std::string());

    const std::string& token() const { return token_; }
    // The cookie that carries the token: one per port, since cookies do not tell ports apart.
    std::string cookieName() const;
    // The Set-Cookie value given on the first visit: for this panel's pages only, never to scripts.
    std::string cookieHeader() const;
    // The address to open: http://HOST:PORT/?token=TOKEN.
    std::string url() const;

    // A Host header that names this panel: 127.0.0.1, localhost or [::1] (the loopback names), the
    // address it listens on when another was named, each with the port.
    bool hostAllowed(const std::string& host) const;
    // Whether `given` is the token (compared in constant time).
    bool tokenMatches(const std::string& given) const;
    // Whether a Cookie header carries the token.
    bool cookieCarriesToken(const std::string& cookieHeader) const;

    // 32 hexadecimal digits from the system's random source.
    static std::string randomToken();

private:
    std::string address_;
    int port_;
    std::string token_;
    std::vector<std::string> hosts_;
};
