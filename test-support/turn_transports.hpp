#pragma once
// The transports over which the TURN tests of the ICE layer and of the peer connection reach
// coturn on loopback (see coturn.hpp), as test parameters, and the server url for each.
#include <cstdint>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace test_support {

enum class TurnVia { Udp, Tcp, Tls };

struct TurnCase {
    const char* name;
    TurnVia via;
};

inline void PrintTo(const TurnCase& c, std::ostream* os) {
    *os << c.name;
}

// For INSTANTIATE_TEST_SUITE_P: every transport, and each test named after its transport.
inline auto every_turn_transport() {
    return ::testing::Values(TurnCase{"Udp", TurnVia::Udp}, TurnCase{"Tcp", TurnVia::Tcp},
                             TurnCase{"Tls", TurnVia::Tls});
}
inline std::string turn_case_name(const ::testing::TestParamInfo<TurnCase>& info) {
    return info.param.name;
}

// TLS goes by name, not address: the server's certificate names "localhost" only, and the name is
// what the client verifies. `tls_port` is coturn's TLS port, or a tap's in front of it.
inline std::string turn_url(TurnVia via, uint16_t port, uint16_t tls_port) {
    switch (via) {
        case TurnVia::Udp:
            return fmt::format("turn:127.0.0.1:{}", port);
        case TurnVia::Tcp:
            return fmt::format("turn:127.0.0.1:{}?transport=tcp", port);
        case TurnVia::Tls:
            return fmt::format("turns:localhost:{}", tls_port);
    }
    return {};
}

}  // namespace test_support
