/*
 * Decides from plain strings whether a request may use the panel, and makes the token that this
 * rests on. The constructor fixes the token and the list of accepted Host values, and nothing
 * changes them afterwards, so the checks only read. url() and cookieHeader() hand the token out;
 * tokenMatches() and cookieCarriesToken() recognise it when it comes back. The cookie's name is
 * built in one place, so that writing and reading it agree.
 */
#include "panel_gate.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace {

std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool isLoopback(const std::string& address)
{
    return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

// An IPv6 address in a URL or Host header stands in brackets.
std::string hostPart(const std::string& address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

} // namespace

// An empty token is replaced because it would match an empty one in a request.
PanelGate::PanelGate(const std::string& address, int port, std::string token)
    : address_(address), port_(port), token_(token.empty() ? randomToken() : std::move(token))
{
    const std::string p = ":" + std::to_string(port);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        hosts_.push_back(name + p);
    // Stored in lower case, since hostAllowed() lowers the header and then compares whole strings,
    // port included.
    if (!isLoopback(address))
        hosts_.push_back(lower(hostPart(address)) + p);
}

std::string PanelGate::cookieName() const { return "audio_panel_" + std::to_string(port_); }

std::string PanelGate::cookieHeader() const
{
    return cookieName() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string PanelGate::url() const
{
    return "http://" + hostPart(address_) + ":" + std::to_string(port_) + "/?token=" + token_;
}

bool PanelGate::hostAllowed(const std::string& host) const
{
    const std::string h = lower(host);
    for (const std::string& allowed : hosts_)
        if (h == allowed)
            return true;
    return false;
}

bool PanelGate::tokenMatches(const std::string& given) const
{
    // Different lengths end at once; for equal ones the loop has no early exit, and a single
    // differing pair leaves a bit set in differ.
    if (given.size() != token_.size())
        return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ token_[i]);
    return differ == 0;
}

bool PanelGate::cookieCarriesToken(const std::string& cookieHeader) const
{
    // The equals sign is part of the name, so the cookie of port 802 is not taken for that of port
    // 8025.
    const std::string name = cookieName() + "=";
    size_t at = 0;
    while (at < cookieHeader.size()) {
        size_t end = cookieHeader.find(';', at);
        if (end == std::string::npos)
            end = cookieHeader.size();
        size_t first = cookieHeader.find_first_not_of(' ', at);
        // The name holds no semicolon, so a match ends before `end` and the length of the value
        // cannot wrap below zero. In "a=1; audio_panel_8025=T" the first pair ends at 3, and the
        // second starts at 5, past the blank. A wrong value does not end the search.
        if (first != std::string::npos && first < end && cookieHeader.compare(first, name.size(), name) == 0 &&
            tokenMatches(cookieHeader.substr(first + name.size(), end - first - name.size())))
            return true;
        at = end + 1;
    }
    return false;
}

std::string PanelGate::randomToken()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from
        // `got`; other errors throw, and no token is made from a part-filled buffer.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error("no random source for the panel's token");
        got += size_t(n);
    }
    std::string token;
    char hex[3];
    for (unsigned char b : bytes) {
        // The width of two keeps leading zeros: byte 5 gives "05", so the length is the same for
        // each token.
        std::snprintf(hex, sizeof hex, "%02x", b);
        token += hex;
    }
    return token;
}
