// One ConnectAs block of an OpenConnection: the channel's key, the decryption, and what the
// settings let the peer's details change.
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/connect_as.hpp"
#include "velmora-qor-webrtc/src/channel/connect_as/aes_gcm.hpp"
#include "velmora-qor-webrtc/src/channel/protocol.hpp"

namespace velmora_qor_webrtc::channel {

namespace {

using platform::async::Task;
using Error = tl::unexpected<std::string>;

// An uncompressed P-256 point: 0x04 followed by a 32-byte X and a 32-byte Y.
constexpr size_t kPublicKeySize = 65;
constexpr size_t kNonceSize = 12;

}  // namespace

// The block holds the client public key, then the nonce, then the ciphertext with its tag. User
// details go into the channel's guacd params. Only the host and port the settings allow come back
// in the target.
Task<tl::expected<ConnectAsTarget, std::string>> open_connect_as_block(
    Channel& channel, uint32_t conn_no, platform::bytes::Bytes block) {
    const ConnectAsSettings& settings = channel.guacd.connect_as;
    // A missing key setting is passed on as empty text, which fails the PEM read and takes this
    // error path.
    auto loaded = load_ostrel_private_key_hex(settings.ostrel_private_key.value_or(""));
    if (!loaded) {
        VQ_ERROR(kProtocolTarget,
                 "Channel({}): Failed to parse ostrel private key PKCS#8 PEM: {} (conversation_id: "
                 "{})",
                 channel.channel_id, loaded.error(), channel.conversation_id);
        co_return Error(
            fmt::format("Failed to parse ostrel private key PKCS#8 PEM: {}", loaded.error()));
    }
    WipedText key{std::move(*loaded)};
    // Example: a 100-byte block splits into the key in bytes 0 to 64, the nonce in bytes 65 to 76,
    // and 23 sealed bytes (7 of ciphertext plus the 16-byte tag).
    const auto bytes = block.span();
    auto payload = decrypt_connect_as_payload(key.text, bytes.first(kPublicKeySize),
                                              bytes.subspan(kPublicKeySize, kNonceSize),
                                              bytes.subspan(kPublicKeySize + kNonceSize));
    if (!payload) {
        VQ_ERROR(kProtocolTarget,
                 "Channel({}): Failed to decrypt or parse ConnectAs payload for target_conn_no {}: "
                 "{} (conversation_id: {})",
                 channel.channel_id, conn_no, payload.error(), channel.conversation_id);
        co_return Error(fmt::format("ConnectAs decryption/parsing failed: {}", payload.error()));
    }
    VQ_INFO(kProtocolTarget,
            "Channel({}): Successfully decrypted ConnectAs payload for target_conn_no {} "
            "(conversation_id: {})",
            channel.channel_id, conn_no, channel.conversation_id);
    ConnectAsTarget target;
    {
        // The params lock is held only for the user edit and is released when this block ends,
        // before the host and port are set on the local target.
        auto params = co_await channel.guacd.params.lock();
        // The account guacd logs in with is the peer's to choose only where the settings say so;
        // a host the peer may pick does not also give it the account.
        if (settings.allow_supply_user && payload->user) {
            VQ_DEBUG(kProtocolTarget,
                     "Channel({}): Applying ConnectAs user details (conversation_id: {})",
                     channel.channel_id, channel.conversation_id);
            apply_connect_as_user(*payload->user, *params);
        }
    }
    // Host and port are taken separately, so a payload that carries only a port leaves target.host
    // unset.
    if (settings.allow_supply_host) {
        if (payload->host) {
            VQ_DEBUG(kProtocolTarget,
                     "Channel({}): ConnectAs supplied host: {} (conversation_id: {})",
                     channel.channel_id, *payload->host, channel.conversation_id);
            target.host = payload->host;
        }
        if (payload->port) {
            VQ_DEBUG(kProtocolTarget,
                     "Channel({}): ConnectAs supplied port: {} (conversation_id: {})",
                     channel.channel_id, *payload->port, channel.conversation_id);
            target.port = payload->port;
        }
    }
    co_return target;
}

}  // namespace velmora_qor_webrtc::channel
