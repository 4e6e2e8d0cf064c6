// Handshake, records both ways and peer authentication between two real transports.
#include <gtest/gtest.h>

#include "platform/rtc/dtls/tests/dtls_pipe.hpp"

namespace platform::rtc::dtls::testing {
namespace {

using State = DtlsState;

// The parameter is the role passed to connect, which the test checks side a ends up with.
class RoleAssignment : public DtlsTest, public ::testing::WithParamInterface<DtlsRole> {};

TEST_P(RoleAssignment, HandshakesAndCarriesRecordsBothWaysByteExact) {
    Pipe pipe(*rt);
    pipe.connect(GetParam());
    ASSERT_TRUE(pipe.a().wait_state(State::Connected));
    ASSERT_TRUE(pipe.b().wait_state(State::Connected));
    // Each side reports Connecting and then Connected exactly once, with nothing in between.
    const std::vector<State> expected_states{State::Connecting, State::Connected};
    EXPECT_EQ(pipe.a().seen_states(), expected_states);
    EXPECT_EQ(pipe.b().seen_states(), expected_states);
    // role() is read through run, like every direct transport call in these tests.
    EXPECT_EQ(pipe.a().run([&] { return pipe.a().transport->role(); }), GetParam());

    // Sizes around the handshake MTU and the record limit.
    const std::vector<size_t> sizes{1, 1199, 1200, 1201, 9000, DtlsTransport::kMaxRecordSize};
    std::vector<Bytes> from_a, from_b;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Different seeds per size and per side (0 to 5 against 100 to 105) make any swap of
        // records or directions show up as a mismatch.
        from_a.push_back(pattern(sizes[i], static_cast<uint8_t>(i)));
        from_b.push_back(pattern(sizes[i], static_cast<uint8_t>(100 + i)));
        // Both sides send before either waits, so records from the two directions cross in flight.
        ASSERT_TRUE(pipe.a().send(from_a.back()));
        ASSERT_TRUE(pipe.b().send(from_b.back()));
    }
    ASSERT_TRUE(pipe.a().wait_received(sizes.size()));
    ASSERT_TRUE(pipe.b().wait_received(sizes.size()));
    // Comparing whole vectors checks the order of records as well as their bytes.
    EXPECT_EQ(pipe.b().seen_data(), from_a);
    EXPECT_EQ(pipe.a().seen_data(), from_b);
    EXPECT_TRUE(pipe.a().seen_errors().empty());
    EXPECT_TRUE(pipe.b().seen_errors().empty());
    // Handshake datagrams within the small MTU; a full record in one datagram within the
    // raised one.
    for (Endpoint* e : {&pipe.a(), &pipe.b()}) {
        // Everything that is not application data here is the handshake.
        EXPECT_LE(e->largest_other_datagram.load(), DtlsTransport::kHandshakeMtu);
        // A datagram larger than kMaxRecordSize is only possible if a full-size record and its
        // header went out as one datagram.
        EXPECT_GT(e->largest_application_datagram.load(), DtlsTransport::kMaxRecordSize);
        EXPECT_LE(e->largest_application_datagram.load(), DtlsTransport::kApplicationMtu);
    }
}

INSTANTIATE_TEST_SUITE_P(Dtls, RoleAssignment,
                         ::testing::Values(DtlsRole::Client, DtlsRole::Server),
                         [](const auto& info) { return std::string(to_string(info.param)); });

TEST_F(DtlsTest, SendRefusesOversizeRecordsAndUnconnectedStates) {
    Pipe pipe(*rt);
    // Before any handshake send is refused, and the error text names the current state.
    auto early = pipe.a().send(pattern(10, 1));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "DTLS transport is not connected (state new)");

    pipe.connect(DtlsRole::Client);
    ASSERT_TRUE(pipe.b().wait_state(State::Connected));
    // One byte over kMaxRecordSize; the expected text reports 16385 against the limit of 16384.
    auto big = pipe.a().send(pattern(DtlsTransport::kMaxRecordSize + 1, 1));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "DTLS record of 16385 bytes exceeds the limit of 16384");
    // A refused record leaves the transport usable.
    EXPECT_EQ(pipe.a().state(), State::Connected);
    // The only record b receives, so the refused one left nothing half-sent behind it.
    ASSERT_TRUE(pipe.a().send(pattern(5, 2)));
    ASSERT_TRUE(pipe.b().wait_received(1));
    EXPECT_EQ(pipe.b().seen_data(), std::vector<Bytes>{pattern(5, 2)});
}

// Side b judges side a's certificate; side a always expects b's real one.
struct FingerprintCase {
    const char* name;
    // Algorithm of the fingerprint b is given; a's check of b does not depend on it.
    HashAlgorithm algorithm;
    // False gives b the fingerprint of a freshly generated, unrelated certificate instead of a's.
    bool correct;
    bool after_handshake;  // b gets its fingerprint only once the handshake has completed
};
void PrintTo(const FingerprintCase& c, std::ostream* os) {
    *os << c.name;
}

class FingerprintCheck : public DtlsTest, public ::testing::WithParamInterface<FingerprintCase> {};

TEST_P(FingerprintCheck, DecidesWhetherRecordsAreDelivered) {
    const FingerprintCase& c = GetParam();
    Pipe pipe(*rt);
    Endpoint& a = pipe.a();
    Endpoint& b = pipe.b();
    a.trust(b);
    // A fingerprint of the right form but of another certificate.
    auto stranger = Certificate::generate();
    ASSERT_TRUE(stranger);
    // Computed before the handshake in every case, so the cases differ only in when b receives it.
    std::string value =
        certificate_fingerprint((c.correct ? a.certificate : *stranger)->x509(), c.algorithm);
    // Called on b's executor through run; an ASSERT inside this lambda returns only from the
    // lambda, which is why it returns void.
    auto expect_at_b = [&] {
        auto r = b.run(
            [&] { return b.transport->set_remote_fingerprint(to_string(c.algorithm), value); });
        ASSERT_TRUE(r) << r.error();
    };
    // In the before cases b judges a while the handshake is still running.
    if (!c.after_handshake) {
        expect_at_b();
    }
    pipe.start(DtlsRole::Client);

    if (c.after_handshake) {
        ASSERT_TRUE(a.wait_state(State::Connected));
        // a reaches Connected on its own, because it trusts b; these records leave while b still
        // cannot judge a.
        ASSERT_TRUE(a.send(pattern(100, 1)));
        ASSERT_TRUE(a.send(pattern(200, 2)));
        // b holds the records of the completed handshake until it can judge the peer.
        ASSERT_TRUE(wait_until(
            [&] { return b.run([&] { return b.transport->awaiting_remote_fingerprint(); }); }));
        // Until the fingerprint arrives, b delivers nothing and stays Connecting, although its
        // handshake is complete.
        EXPECT_TRUE(b.seen_data().empty());
        EXPECT_EQ(b.seen_states(), std::vector<State>{State::Connecting});
        // Setting the fingerprint now both judges a and, if it matches, releases the held records.
        expect_at_b();
    }

    if (c.correct) {
        ASSERT_TRUE(b.wait_state(State::Connected));
        if (!c.after_handshake) {
            ASSERT_TRUE(a.send(pattern(100, 1)));
            ASSERT_TRUE(a.send(pattern(200, 2)));
        }
        // The same two records arrive in order, whether they were sent before or after b got its
        // fingerprint.
        ASSERT_TRUE(b.wait_received(2));
        EXPECT_EQ(b.seen_data(), (std::vector<Bytes>{pattern(100, 1), pattern(200, 2)}));
        EXPECT_TRUE(b.seen_errors().empty());
        return;
    }
    ASSERT_TRUE(b.wait_state(State::Failed));
    const std::vector<std::string> errors = b.seen_errors();
    ASSERT_EQ(errors.size(), 1u);
    // The message gives a's actual fingerprint and the expected value, both in the case's
    // algorithm.
    EXPECT_EQ(errors[0],
              fmt::format("DTLS fingerprint mismatch: the remote certificate has {} fingerprint "
                          "{}, the remote description expects {}",
                          to_string(c.algorithm),
                          certificate_fingerprint(a.certificate->x509(), c.algorithm), value));
    if (!c.after_handshake) {
        // Rejected inside the handshake: the alert fails the other side too.
        ASSERT_TRUE(a.wait_state(State::Failed));
        EXPECT_EQ(a.seen_states(), (std::vector<State>{State::Connecting, State::Failed}));
    }
    // In every wrong case b goes straight from Connecting to Failed, without ever reporting
    // Connected.
    EXPECT_EQ(b.seen_states(), (std::vector<State>{State::Connecting, State::Failed}));
    // Records held in the after cases are discarded, never delivered.
    EXPECT_TRUE(b.seen_data().empty());
    // A failed transport refuses to send.
    EXPECT_FALSE(b.send(pattern(1, 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Dtls, FingerprintCheck,
    ::testing::Values(FingerprintCase{"sha256_before", HashAlgorithm::Sha256, true, false},
                      FingerprintCase{"sha1_before", HashAlgorithm::Sha1, true, false},
                      FingerprintCase{"sha512_before", HashAlgorithm::Sha512, true, false},
                      FingerprintCase{"sha256_after", HashAlgorithm::Sha256, true, true},
                      FingerprintCase{"sha384_after", HashAlgorithm::Sha384, true, true},
                      FingerprintCase{"wrong_before", HashAlgorithm::Sha256, false, false},
                      FingerprintCase{"wrong_after", HashAlgorithm::Sha256, false, true},
                      FingerprintCase{"wrong_sha384_before", HashAlgorithm::Sha384, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DtlsTest, ReplacedFingerprintIsCheckedAgainstTheConnectedPeer) {
    Pipe pipe(*rt);
    pipe.connect(DtlsRole::Server);
    ASSERT_TRUE(pipe.b().wait_state(State::Connected));
    // The same certificate under another algorithm still passes; a different one fails.
    pipe.b().trust(pipe.a(), HashAlgorithm::Sha512);
    EXPECT_EQ(pipe.b().state(), State::Connected);
    auto stranger = Certificate::generate();
    ASSERT_TRUE(stranger);
    auto r = pipe.b().run([&] {
        return pipe.b().transport->set_remote_fingerprint("sha-256", (*stranger)->fingerprint());
    });
    // set_remote_fingerprint accepts the well-formed value; the failure comes afterwards, from
    // checking it against the peer that is already connected.
    ASSERT_TRUE(r);
    ASSERT_TRUE(pipe.b().wait_state(State::Failed));
    ASSERT_TRUE(pipe.a().send(pattern(10, 3)));
    ASSERT_TRUE(pipe.a().send(pattern(10, 4)));
    // Sent after b failed: never delivered. a's own state proves the records left.
    EXPECT_EQ(pipe.a().state(), State::Connected);
    // 200 ms is how long the test waits before deciding that nothing arrives at b.
    EXPECT_FALSE(pipe.b().wait_received(1, std::chrono::milliseconds(200)));
}

TEST_F(DtlsTest, NegotiatesSrtpProfileAndExportsTheSameKeysOnBothSides) {
    Pipe pipe(*rt);
    for (Endpoint* e : {&pipe.a(), &pipe.b()}) {
        auto r = e->run([e] {
            // Both sides offer the same list, and the expected result is its first entry, the GCM
            // profile.
            return e->transport->set_srtp_profiles("SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
        });
        ASSERT_TRUE(r) << r.error();
    }
    pipe.connect(DtlsRole::Client);
    ASSERT_TRUE(pipe.a().wait_state(State::Connected));
    ASSERT_TRUE(pipe.b().wait_state(State::Connected));
    auto keys = [](Endpoint& e) {
        return e.run([&] {
            return std::make_pair(e.transport->srtp_profile(),
                                  e.transport->export_keying_material("EXTRACTOR-dtls_srtp", 56));
        });
    };
    auto [profile_a, keys_a] = keys(pipe.a());
    auto [profile_b, keys_b] = keys(pipe.b());
    EXPECT_EQ(profile_a, std::optional<std::string>("SRTP_AEAD_AES_128_GCM"));
    EXPECT_EQ(profile_a, profile_b);
    ASSERT_TRUE(keys_a && keys_b);
    EXPECT_EQ(keys_a->size(), 56u);
    EXPECT_EQ(*keys_a, *keys_b);
    EXPECT_NE(*keys_a, Bytes(56, 0));

    // Changing the offered profiles after the handshake is refused.
    auto late = pipe.a().run(
        [&] { return pipe.a().transport->set_srtp_profiles("SRTP_AES128_CM_SHA1_80"); });
    EXPECT_FALSE(late);
    // A fresh, unconnected pipe, so an unknown profile name is refused on its own and not because
    // the handshake is over.
    Pipe fresh(*rt);
    auto unknown =
        fresh.a().run([&] { return fresh.a().transport->set_srtp_profiles("SRTP_NO_SUCH"); });
    EXPECT_FALSE(unknown);
}

}  // namespace
}  // namespace platform::rtc::dtls::testing
