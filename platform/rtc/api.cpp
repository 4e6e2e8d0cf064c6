/*
 * Builds each peer connection on a new serial context of the runtime's I/O executor: it makes the
 * connection's shared state, runs PeerConnectionCore::open on that context, and wraps the opened
 * core with the context and shared state in a PeerConnection. When open fails, its error becomes
 * the task's result.
 */
#include "platform/rtc/api.hpp"

#include "platform/async/runtime.hpp"
#include "platform/rtc/peer_connection_core.hpp"

namespace platform::rtc {

Api::Api(std::shared_ptr<async::Runtime> runtime, SettingEngine settings)
    : runtime_(std::move(runtime)), settings_(std::move(settings)) {}

Api::Api(std::shared_ptr<async::Runtime> runtime, SettingEngine settings, MediaSetup media)
    : runtime_(std::move(runtime)),
      settings_(std::move(settings)),
      media_(std::make_shared<const MediaSetup>(std::move(media))) {}

async::Task<Result<std::shared_ptr<PeerConnection>>> Api::new_peer_connection(
    RtcConfiguration configuration) const {
    Strand strand = async::make_serial_context(runtime_->io());
    auto shared = std::make_shared<ConnectionShared>(runtime_->io(), configuration);
    // Made on its context: the layers take that executor as theirs from the start. Built in
    // separate statements: g++ 12 copies some temporaries of a co_await expression bytewise.
    auto open = [runtime = runtime_, strand, settings = settings_, shared, media = media_,
                 configuration = std::move(configuration)]() mutable {
        return PeerConnectionCore::open(
            PeerConnectionCore::Context{runtime, strand, std::move(settings), shared, media},
            std::move(configuration));
    };
    auto opening = run_on(strand, std::move(open));
    auto core = co_await std::move(opening);
    if (!core) {
        // The core's error is passed on without a connection being built.
        co_return fail(core.error());
    }
    co_return std::make_shared<PeerConnection>(std::move(strand), std::move(shared),
                                               std::move(*core));
}

}  // namespace platform::rtc
