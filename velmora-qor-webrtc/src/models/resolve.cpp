/*
 * Turns host text into a list of addresses. resolve_host_port and resolve_host refuse NUL bytes
 * first, resolve_host_port also splits off and checks the port, and both hand the host to
 * resolve_name. That takes a bracketed IPv6 address or a plain literal as it is, and sends any
 * other name to getaddrinfo on the runtime's blocking pool. Failures are error codes in three
 * categories: this module's input errors, getaddrinfo codes, and errno for EAI_SYSTEM. IpList
 * stores up to four addresses inline and moves them all to a vector when a fifth arrives.
 */
#include "velmora-qor-webrtc/src/models/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"

namespace velmora_qor_webrtc {

using platform::async::Task;
using ResolveResult = tl::expected<IpList, std::error_code>;

IpList::IpList(std::initializer_list<asio::ip::address> addresses) {
    for (const auto& a : addresses) {
        push_back(a);
    }
}

void IpList::push_back(const asio::ip::address& address) {
    // On the fifth push size_ equals kInline with heap_ empty, so the four inline addresses are
    // copied over before the fifth is appended; from then on heap_ stays non-empty and begin()
    // reads from it.
    if (!heap_.empty() || size_ == kInline) {
        if (heap_.empty()) {
            heap_.assign(inline_.begin(), inline_.end());
        }
        heap_.push_back(address);
    } else {
        inline_[size_] = address;
    }
    ++size_;
}

bool operator==(const IpList& a, const IpList& b) {
    // Compares element by element, so two lists are equal whether their addresses sit inline or on
    // the heap.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

namespace {

class ResolveCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "resolve"; }
    std::string message(int ev) const override {
        switch (static_cast<ResolveErrc>(ev)) {
            case ResolveErrc::NulByte:
                return "host name contains a NUL byte";
            case ResolveErrc::MissingPort:
                return "invalid socket address";
            case ResolveErrc::InvalidPort:
                return "invalid port value";
        }
        // Values outside the enum reach this text.
        return "unknown resolve error";
    }
};

// The resolver's own failure codes, with its own texts.
class AddrinfoCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "getaddrinfo"; }
    std::string message(int ev) const override { return ::gai_strerror(ev); }
};

const std::error_category& addrinfo_category() {
    // One object per process, since error categories compare by address.
    static const AddrinfoCategory category;
    return category;
}

// Blocks: runs only on the blocking pool.
ResolveResult system_resolve(const std::string& host) {
    addrinfo hints{};
    // Asks for IPv4 and IPv6 addresses alike.
    hints.ai_family = AF_UNSPEC;
    // One entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    // No service is given, so the returned port fields are not used.
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
    // For EAI_SYSTEM the real cause is in errno.
    if (rc == EAI_SYSTEM) {
        return tl::make_unexpected(std::error_code(errno, std::system_category()));
    }
    if (rc != 0) {
        return tl::make_unexpected(std::error_code(rc, addrinfo_category()));
    }
    // Frees the list on every return from here on.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);
    IpList out;
    for (const addrinfo* ai = raw; ai != nullptr; ai = ai->ai_next) {
        // Families other than IPv4 and IPv6 are skipped, so a successful call can return an empty
        // list.
        if (ai->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sa->sin_addr, b.size());
            out.push_back(asio::ip::address_v4(b));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, b.size());
            // The IPv6 scope id is kept with the address.
            out.push_back(asio::ip::address_v6(b, sa->sin6_scope_id));
        }
    }
    return out;
}

std::optional<asio::ip::address> bracketed_v6(std::string_view host) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') {
        return std::nullopt;
    }
    auto a = parse_ip_literal(host.substr(1, host.size() - 2));
    if (!a || !a->is_v6()) {
        return std::nullopt;
    }
    return a;
}

// `host` has no NUL byte.
Task<ResolveResult> resolve_name(std::string host) {
    // Literal addresses are returned without touching the blocking pool.
    if (auto a = bracketed_v6(host)) {
        co_return IpList{*a};
    }
    if (auto a = parse_ip_literal(host)) {
        co_return IpList{*a};
    }
    // Falls back to the process runtime when the caller is not running on one.
    auto rt = platform::async::Runtime::current();
    if (!rt) {
        rt = get_runtime();
    }
    // Named, not a temporary: g++ 12 relocates a closure temporary of a co_await expression
    // bytewise, which breaks the text it captures.
    auto lookup = [host = std::move(host)] { return system_resolve(host); };
    co_return co_await rt->spawn_blocking(std::move(lookup));
}

}  // namespace

const std::error_category& resolve_category() {
    static const ResolveCategory category;
    return category;
}

std::error_code make_error_code(ResolveErrc e) {
    return {static_cast<int>(e), resolve_category()};
}

std::optional<asio::ip::address> parse_ip_literal(std::string_view text) {
    // '%' is refused, so a zone-scoped text such as "fe80::1%eth0" is not a literal and goes to
    // the system resolver instead.
    if (text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    std::error_code ec;
    const std::string owned(text);
    // IPv4 is tried first; the same ec is reused for the IPv6 attempt.
    auto v4 = asio::ip::make_address_v4(owned, ec);
    if (!ec) {
        return asio::ip::address(v4);
    }
    auto v6 = asio::ip::make_address_v6(owned, ec);
    if (!ec) {
        return asio::ip::address(v6);
    }
    return std::nullopt;
}

Task<ResolveResult> resolve_host_port(std::string text) {
    if (text.find('\0') != std::string::npos) {
        co_return tl::make_unexpected(make_error_code(ResolveErrc::NulByte));
    }
    // The last colon is used, so "[::1]:443" splits into "[::1]" and 443, and an unbracketed
    // "::1:443" into "::1" and 443.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        co_return tl::make_unexpected(make_error_code(ResolveErrc::MissingPort));
    }
    // The port takes the same plain decimal form as every other number the system reads.
    const auto port = parse_env_u64(std::string_view(text).substr(colon + 1));
    // A port that does not parse or exceeds 65535 is refused; the port is only checked, never
    // returned.
    if (!port || *port > UINT16_MAX) {
        co_return tl::make_unexpected(make_error_code(ResolveErrc::InvalidPort));
    }
    // Truncates in place so the host text is reused without a copy.
    text.resize(colon);
    co_return co_await resolve_name(std::move(text));
}

Task<ResolveResult> resolve_host(std::string host) {
    // Splitting host + ":0" at its last colon gives back the host itself, so no text is built.
    if (host.find('\0') != std::string::npos) {
        co_return tl::make_unexpected(make_error_code(ResolveErrc::NulByte));
    }
    co_return co_await resolve_name(std::move(host));
}

}  // namespace velmora_qor_webrtc
