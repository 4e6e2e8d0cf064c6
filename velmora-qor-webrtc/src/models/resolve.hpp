#pragma once
// Host resolution for the destination check of SOCKS5 channels: literal addresses are taken as
// they are, names go to the system resolver on the runtime's blocking pool.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/ip/address.hpp>
#include <tl/expected.hpp>

#include "platform/async/task.hpp"

namespace velmora_qor_webrtc {

// A list of addresses that holds up to four without a separate allocation.
class IpList {
  public:
    IpList() = default;
    IpList(std::initializer_list<asio::ip::address> addresses);

    void push_back(const asio::ip::address& address);
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const asio::ip::address* begin() const { return heap_.empty() ? inline_.data() : heap_.data(); }
    const asio::ip::address* end() const { return begin() + size_; }
    const asio::ip::address& operator[](size_t i) const { return begin()[i]; }
    bool spilled() const { return !heap_.empty(); }

    friend bool operator==(const IpList& a, const IpList& b);

  private:
    static constexpr size_t kInline = 4;
    std::array<asio::ip::address, kInline> inline_{};
    std::vector<asio::ip::address> heap_;
    size_t size_ = 0;
};

enum class ResolveErrc {
    NulByte = 1,
    MissingPort = 2,
    InvalidPort = 3,
};
const std::error_category& resolve_category();
std::error_code make_error_code(ResolveErrc e);

// An IPv4 address in dotted decimal or an IPv6 address without brackets or zone. Texts with a
// NUL byte never parse: the system's parsers would stop at it and read a different text.
std::optional<asio::ip::address> parse_ip_literal(std::string_view text);

// "host:port", split at the last colon; the host may be an address in square brackets. A literal
// address is taken without a lookup; a name goes to the system resolver on the runtime's blocking
// pool. Every returned address is kept, in the resolver's order. Texts with a NUL byte are
// refused before any lookup.
platform::async::Task<tl::expected<IpList, std::error_code>> resolve_host_port(std::string text);

// The addresses of a host alone: resolve_host_port of host + ":0".
platform::async::Task<tl::expected<IpList, std::error_code>> resolve_host(std::string host);

}  // namespace velmora_qor_webrtc

template <>
struct std::is_error_code_enum<velmora_qor_webrtc::ResolveErrc> : std::true_type {};
