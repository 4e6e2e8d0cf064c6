/*
 * Parses ICE server URLs of the form scheme:host[:port][?transport=x] and checks whole server
 * lists. The scheme sets the kind and TLS, split_host_port and parse_port take the rest apart, and
 * the only accepted query picks the transport. Each error names the full URL. parse_servers stops
 * at the first bad URL and requires credentials on TURN entries.
 */
#include "platform/rtc/ice/server_url.hpp"

#include <charconv>

#include <fmt/format.h>

namespace platform::rtc::ice {
namespace {

// Ports used when the URL names none: 3478 for stun and turn, 5349 for turns.
constexpr uint16_t kDefaultPort = 3478;
constexpr uint16_t kDefaultTlsPort = 5349;

// Folds case in `a` only, so `b` must already be lower case, as every literal passed here is.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

tl::unexpected<std::string> invalid(std::string_view url, std::string_view why) {
    return tl::make_unexpected(fmt::format("invalid ICE server URL \"{}\": {}", url, why));
}

// Splits "host[:port]" or "[v6]:port"; returns the host and the port text (empty when absent).
Result<std::pair<std::string, std::string_view>> split_host_port(std::string_view url,
                                                                 std::string_view rest) {
    std::string_view host;
    std::string_view after;
    // Brackets are stripped, so "[::1]:3478" gives host "::1" and port "3478".
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) {
            return invalid(url, "unterminated IPv6 address");
        }
        host = rest.substr(1, close - 1);
        after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            return invalid(url, "unexpected text after the IPv6 address");
        }
    } else {
        auto colon = rest.find(':');
        host = rest.substr(0, colon);
        after = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
    }
    if (host.empty()) {
        return invalid(url, "no host");
    }
    // A user part or a path, as in "user@host" or "//host" after the scheme, is refused here
    // rather than reaching the resolver.
    if (host.find_first_of("@/ ") != std::string_view::npos) {
        return invalid(url, "the host may not contain '@', '/' or spaces");
    }
    // `after` still starts with the colon, so "host:" leaves an empty port and is refused.
    std::string_view port = after.empty() ? after : after.substr(1);
    if (!after.empty() && port.empty()) {
        return invalid(url, "empty port");
    }
    return std::pair{std::string(host), port};
}

Result<uint16_t> parse_port(std::string_view url, std::string_view text, uint16_t fallback) {
    if (text.empty()) {
        return fallback;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "80x", "+80", "0" and "70000" are all refused.
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
        return invalid(url, fmt::format("bad port \"{}\"", text));
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

Result<ServerUrl> parse_server_url(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) {
        return invalid(url, "no scheme");
    }
    std::string_view scheme = url.substr(0, colon);
    ServerUrl out;
    out.text = std::string(url);
    bool tls = false;
    if (iequals(scheme, "stun")) {
        out.kind = ServerKind::Stun;
    } else if (iequals(scheme, "turn")) {
        out.kind = ServerKind::Turn;
    } else if (iequals(scheme, "turns")) {
        out.kind = ServerKind::Turn;
        tls = true;
    } else {
        return invalid(url, fmt::format("unsupported scheme \"{}\"", scheme));
    }
    std::string_view rest = url.substr(colon + 1);
    std::string_view query;
    // The query is cut off before host and port are split, so "turn:h:3478?transport=tcp" gives
    // port 3478.
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        if (out.kind == ServerKind::Stun) {
            return invalid(url, "a STUN URL takes no query");
        }
    }
    auto host_port = split_host_port(url, rest);
    if (!host_port) {
        return tl::make_unexpected(host_port.error());
    }
    out.host = std::move(host_port->first);
    auto port = parse_port(url, host_port->second, tls ? kDefaultTlsPort : kDefaultPort);
    if (!port) {
        return tl::make_unexpected(port.error());
    }
    out.port = *port;

    out.transport = tls ? ServerTransport::Tls : ServerTransport::Udp;
    if (!query.empty()) {
        constexpr std::string_view kKey = "transport=";
        // Only the transport key is accepted, and it needs a value: "transport=" alone fails the
        // size check.
        if (query.size() <= kKey.size() || !iequals(query.substr(0, kKey.size()), kKey)) {
            return invalid(url, fmt::format("unsupported query \"{}\"", query));
        }
        std::string_view value = query.substr(kKey.size());
        if (iequals(value, "tcp")) {
            // For turns, transport=tcp keeps TLS, which runs over TCP; transport=udp on turns is
            // refused.
            out.transport = tls ? ServerTransport::Tls : ServerTransport::Tcp;
        } else if (iequals(value, "udp")) {
            if (tls) {
                return invalid(url, "TURN over DTLS is not supported");
            }
        } else {
            return invalid(url, fmt::format("unsupported transport \"{}\"", value));
        }
    }
    return out;
}

Result<std::vector<ServerEntry>> parse_servers(const std::vector<IceServer>& servers) {
    std::vector<ServerEntry> out;
    for (const auto& server : servers) {
        for (const auto& text : server.urls) {
            auto url = parse_server_url(text);
            if (!url) {
                return tl::make_unexpected(url.error());
            }
            // STUN entries may go without credentials; a TURN URL with either field empty fails
            // the whole list.
            if (url->kind == ServerKind::Turn &&
                (server.username.empty() || server.credential.empty())) {
                return tl::make_unexpected(
                    fmt::format("TURN server \"{}\" needs a username and a credential", text));
            }
            // Each URL becomes its own entry carrying its server's credentials, so a server with
            // two URLs gives two entries.
            out.push_back(ServerEntry{std::move(*url), server.username, server.credential});
        }
    }
    return out;
}

}  // namespace platform::rtc::ice
