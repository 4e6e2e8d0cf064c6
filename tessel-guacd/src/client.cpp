/*
 * Drives guacd's handshake on one backend socket. A plan is copied from the shared parameters
 * under their lock; then select is sent and args awaited, connect is built from guacd's requested
 * names and sent, and ready is awaited. One ReceiveBuffer serves both reads, and what it still
 * holds after ready becomes the session's pending bytes. Each step returns an error value, and the
 * first failure ends the handshake before anything further is sent.
 */
#include "tessel-guacd/src/client.hpp"

#include <span>

#include "platform/log/log.hpp"
#include "tessel-guacd/src/connect_args.hpp"
#include "tessel-guacd/src/log_context.hpp"
#include "tessel-guacd/src/mimetypes.hpp"
#include "tessel-guacd/src/preparation.hpp"
#include "tessel-guacd/src/receive.hpp"
#include "tessel-guacd/src/redaction.hpp"
#include "tessel-guacd/src/send.hpp"
#include "tessel-guacd/src/texts.hpp"

namespace tessel_guacd {

namespace {

using platform::async::Task;
using tessel_protocol::OwnedInstruction;
using Sent = tl::expected<void, HandshakeError>;
using Failure = tl::unexpected<HandshakeError>;

// The guard is released when this coroutine returns. The lock therefore covers only the plan's
// preparation, which may rewrite RDP user-name parameters, and not the network waits that follow.
Task<HandshakePlan> prepare_under_lock(GuacdParams& params, const LogContext& ctx) {
    platform::async::MutexGuard guard = co_await params.mutex.lock();
    co_return prepare_handshake(params.values, ctx);
}

Task<Sent> send_media(asio::ip::tcp::socket& socket, const char* opcode, const std::string& value,
                      const LogContext& ctx) {
    // The parameter text becomes a list of mimetypes, one instruction argument each; an empty text
    // gives an instruction with no arguments.
    const OwnedInstruction media{opcode, parse_mimetypes(value, ctx)};
    VQ_DEBUG(kLogTarget,
             "Guacd Handshake (new): Sending '{}' (channel_id: {}, conversation_id: {})", opcode,
             ctx.channel_id, ctx.conversation_id);
    co_return co_await send_instruction(socket, media);
}

// size, audio, video and image: what a new session announces before connect.
Task<Sent> send_display_setup(asio::ip::tcp::socket& socket, const HandshakePlan& plan,
                              const LogContext& ctx) {
    const OwnedInstruction size{"size", size_instruction_args(plan.screen)};
    VQ_DEBUG(kLogTarget,
             "Guacd Handshake (new): Sending 'size' (channel_id: {}, conversation_id: {})",
             ctx.channel_id, ctx.conversation_id);
    VQ_DEBUG(kLogTarget,
             "HANDSHAKE: Client initial size instruction (channel_id: {}, conversation_id: {}, "
             "conn_no: {}, width: {}, height: {}, dpi: {}) - DPI included in size instruction",
             ctx.channel_id, ctx.conversation_id, ctx.conn_no, size.args[0], size.args[1],
             plan.screen.dpi);
    // Each later send runs only if the previous one succeeded, so the first failure is returned
    // and nothing after it is written.
    Sent sent = co_await send_instruction(socket, size);
    if (sent) {
        sent = co_await send_media(socket, "audio", plan.audio, ctx);
    }
    if (sent) {
        sent = co_await send_media(socket, "video", plan.video, ctx);
    }
    if (sent) {
        sent = co_await send_media(socket, "image", plan.image, ctx);
    }
    co_return sent;
}

// The version comes first, then the values in the order given, which must follow guacd's requested
// names.
OwnedInstruction build_connect(std::string version, std::vector<std::string> values) {
    OwnedInstruction connect{"connect", {std::move(version)}};
    for (auto& value : values) {
        connect.args.push_back(std::move(value));
    }
    return connect;
}

// The client id is read from ready's first argument when there is one; its absence is only logged,
// not treated as a failure.
void log_completed(const OwnedInstruction& ready, const LogContext& ctx) {
    if (ready.args.empty()) {
        VQ_DEBUG(kLogTarget,
                 "Guacd handshake completed. No client ID received with 'ready'. (channel_id: {}, "
                 "conversation_id: {})",
                 ctx.channel_id, ctx.conversation_id);
        return;
    }
    VQ_DEBUG(kLogTarget,
             "Guacd handshake completed. (channel_id: {}, conversation_id: {}, guacd_client_id: "
             "{})",
             ctx.channel_id, ctx.conversation_id, ready.args[0]);
}

Task<InstructionResult> send_select_and_await_args(asio::ip::tcp::socket& socket,
                                                   ReceiveBuffer& buffer, const HandshakePlan& plan,
                                                   const LogContext& ctx) {
    const OwnedInstruction select{"select", {plan.select_arg}};
    VQ_DEBUG(kLogTarget,
             "Guacd Handshake: Sending 'select' (channel_id: {}, conversation_id: {}, "
             "instruction: {})",
             ctx.channel_id, ctx.conversation_id, tessel_protocol::debug_form(select));
    const Sent sent = co_await send_instruction(socket, select);
    if (!sent) {
        co_return Failure(sent.error());
    }
    VQ_DEBUG(kLogTarget,
             "Guacd Handshake: Waiting for 'args' (channel_id: {}, conversation_id: {})",
             ctx.channel_id, ctx.conversation_id);
    // The same buffer is passed on to the wait for ready, so anything it still holds after args is
    // read there.
    InstructionResult args = co_await read_expected_instruction(socket, buffer, "args", ctx);
    if (args) {
        VQ_DEBUG(kLogTarget,
                 "Guacd Handshake: Received 'args' from Guacd server (channel_id: {}, "
                 "conversation_id: {}, received_args: {})",
                 ctx.channel_id, ctx.conversation_id, text_list_form(args->args));
    }
    co_return args;
}

// A new session announces its display before connect; a join sends nothing else.
Task<InstructionResult> prepare_connect(asio::ip::tcp::socket& socket, const HandshakePlan& plan,
                                        const std::vector<std::string>& args,
                                        std::span<const std::string> requested,
                                        const LogContext& ctx) {
    // The version is taken before the session kind is checked, so joins and new sessions both
    // answer guacd in the version it announced.
    std::string version = connect_version(args, ctx);
    if (plan.join) {
        co_return build_connect(std::move(version), join_connect_values(requested, plan, ctx));
    }
    VQ_DEBUG(kLogTarget,
             "Guacd Handshake: Preparing 'connect' for NEW session. (channel_id: {}, "
             "conversation_id: {})",
             ctx.channel_id, ctx.conversation_id);
    // If any display instruction fails, connect is never built and that error is returned.
    const Sent sent = co_await send_display_setup(socket, plan, ctx);
    if (!sent) {
        co_return Failure(sent.error());
    }
    co_return build_connect(std::move(version), new_session_connect_values(requested, plan, ctx));
}

Task<InstructionResult> send_connect_and_await_ready(asio::ip::tcp::socket& socket,
                                                     ReceiveBuffer& buffer,
                                                     const OwnedInstruction& connect,
                                                     std::span<const std::string> requested,
                                                     const LogContext& ctx) {
    VQ_DEBUG(kLogTarget, "Guacd Handshake: Sending 'connect' (channel_id: {}, conversation_id: {})",
             ctx.channel_id, ctx.conversation_id);
    VQ_DEBUG(kLogTarget,
             "Guacd Handshake: params (channel_id: {}, conversation_id: {}, instruction: {})",
             ctx.channel_id, ctx.conversation_id,
             tessel_protocol::debug_form(redact_connect(connect, requested)));
    const Sent sent = co_await send_instruction(socket, connect);
    if (!sent) {
        co_return Failure(sent.error());
    }
    VQ_DEBUG(kLogTarget,
             "Guacd Handshake: Waiting for 'ready' (channel_id: {}, conversation_id: {})",
             ctx.channel_id, ctx.conversation_id);
    co_return co_await read_expected_instruction(socket, buffer, "ready", ctx);
}

}  // namespace

Task<tl::expected<GuacdSession, HandshakeError>> perform_guacd_handshake(
    asio::ip::tcp::socket& socket, SharedGuacdParams guacd_params, std::string channel_id,
    std::string conversation_id, uint32_t conn_no) {
    const LogContext ctx{channel_id, conversation_id, conn_no};
    ReceiveBuffer buffer;
    // The plan is a copy, so changes to the shared parameters after this point do not affect this
    // handshake.
    const HandshakePlan plan = co_await prepare_under_lock(*guacd_params, ctx);

    const InstructionResult args = co_await send_select_and_await_args(socket, buffer, plan, ctx);
    if (!args) {
        co_return Failure(args.error());
    }
    // guacd's parameter names follow its version.
    const auto requested =
        std::span<const std::string>(args->args).subspan(args->args.empty() ? 0 : 1);
    // `requested` skips the version: args ["VERSION_1_5_0", "hostname", "port"] gives ["hostname",
    // "port"], and an empty args gives an empty span rather than an out-of-range subspan.
    const InstructionResult connect =
        co_await prepare_connect(socket, plan, args->args, requested, ctx);
    if (!connect) {
        co_return Failure(connect.error());
    }
    const InstructionResult ready =
        co_await send_connect_and_await_ready(socket, buffer, *connect, requested, ctx);
    if (!ready) {
        co_return Failure(ready.error());
    }
    log_completed(*ready, ctx);
    // Whatever the buffer holds beyond ready is moved out as the session's pending bytes.
    co_return GuacdSession{std::move(buffer.bytes)};
}

}  // namespace tessel_guacd
