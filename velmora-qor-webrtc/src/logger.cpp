/*
 * Installs one process-wide logger that turns each enabled record into a LogMessage and sends it
 * on an unbounded queue, whose receiving end goes to a consumer task started by a caller-supplied
 * spawner on the shared runtime. The first init_channel_logger call builds the ChannelLogger,
 * registers it with the logging system, starts the consumer and registers a rebuild hook, so each
 * new runtime gets a fresh queue through restart_on. Later calls only refresh the verbose flag and
 * report it. The verbose flag is a relaxed atomic read by is_verbose_logging, separate from the
 * record level filter.
 */
#include "velmora-qor-webrtc/src/logger.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/log/library_bridges.hpp"
#include "velmora-qor-webrtc/src/settings.hpp"

namespace velmora_qor_webrtc {

namespace {

using platform::async::UnboundedSender;
using platform::log::Level;
using platform::log::LevelFilter;

// Relaxed order is enough because the flag guards only extra debug lines, so no other data has to
// be seen together with it.
std::atomic<bool> g_verbose{false};
// Set by the first init_channel_logger call to reach the exchange, whether or not the install then
// succeeds, and every later call takes the update path.
std::atomic<bool> g_installed{false};
class ChannelLogger;
// Non-null only after this module's logger was installed, which tells the update path that a
// runtime rebuild will restart a consumer.
std::atomic<ChannelLogger*> g_channel_logger{nullptr};

class ChannelLogger : public platform::log::Logger {
  public:
    ChannelLogger(UnboundedSender<LogMessage> tx, LevelFilter max)
        : tx_(std::make_shared<UnboundedSender<LogMessage>>(std::move(tx))),
          max_(static_cast<uint8_t>(max)) {}

    // The filter is kept as its byte value: a value of 0, or one above 5, lets no record through;
    // otherwise a record passes when its level's byte is at most the filter's.
    bool enabled(Level level, std::string_view) const override {
        uint8_t max = max_.load(std::memory_order_relaxed);
        return max >= 1 && max <= 5 && static_cast<uint8_t>(level) <= max;
    }

    // Can be called from any thread and takes no lock, since the sender is fetched with an atomic
    // load and the queue is unbounded.
    void log(platform::log::Record&& r) override {
        if (!enabled(r.level, r.target)) {
            return;
        }
        // The optional fields stay empty for an empty module path, a null file or a line of 0, so
        // the consumer can tell them apart from real values.
        LogMessage m{
            r.level,
            std::string(r.target),
            std::move(r.message),
            r.module_path.empty() ? std::nullopt : std::optional<std::string>(r.module_path),
            r.file ? std::optional<std::string>(r.file) : std::nullopt,
            r.line ? std::optional<uint32_t>(r.line) : std::nullopt};
        // A closed queue (its consumer ended with its runtime) drops the record silently.
        std::atomic_load(&tx_)->send(std::move(m));
    }

    void flush() override {}

    // A new runtime gets a new queue and consumer; the old queue ended with the old runtime.
    void restart_on(const RuntimeHandle& rt, const LogConsumerSpawner& spawn) {
        auto [tx, rx] = platform::async::unbounded_channel<LogMessage>();
        // Stored before the consumer is spawned, so records sent in between wait in the new queue.
        // A concurrent log call keeps its own reference to the old sender, so this swap never
        // frees a sender in the middle of a send.
        std::atomic_store(&tx_, std::make_shared<UnboundedSender<LogMessage>>(std::move(tx)));
        spawn(rt, std::move(rx));
    }

  private:
    std::shared_ptr<UnboundedSender<LogMessage>> tx_;
    std::atomic<uint8_t> max_;
};

// Logged at warn level, so under the first install it shows only when the filter admits Warn.
void webrtc_library_warning() {
    VQ_WARN(kLoggerTarget,
            "WebRTC library logging is enabled: expect more than a thousand records per second "
            "from the WebRTC stack's internals");
}

}  // namespace

bool is_verbose_logging() {
    return g_verbose.load(std::memory_order_relaxed);
}

// Checking the maximum level first skips formatting the message when debug records would be
// dropped anyway.
void set_verbose_logging(bool enabled) {
    g_verbose.store(enabled, std::memory_order_relaxed);
    if (platform::log::max_level() >= LevelFilter::Debug) {
        VQ_DEBUG(kLoggerTarget, "Verbose logging {}", enabled ? "enabled" : "disabled");
    }
}

// Values outside the listed cases, such as 0 or 25, map to Trace rather than to the nearest level.
LevelFilter level_filter_from_python(int32_t level) {
    switch (level) {
        case 10:
            return LevelFilter::Debug;
        case 20:
            return LevelFilter::Info;
        case 30:
            return LevelFilter::Warn;
        case 40:
        case 50:
            return LevelFilter::Error;
        default:
            return LevelFilter::Trace;
    }
}

tl::expected<void, LoggerInitError> init_channel_logger(std::string_view logger_name,
                                                        std::optional<bool> verbose, int32_t level,
                                                        LogConsumerSpawner spawn_consumer) {
    const bool webrtc_logs = include_webrtc_logs();
    const bool is_verbose = verbose.value_or(false);

    // The exchange makes exactly one caller the installer, even when calls race.
    if (g_installed.exchange(true)) {
        if (g_channel_logger.load() != nullptr) {
            // After a runtime shutdown this builds the next runtime, which restarts the
            // consumer, so that logging does not stay dead for the rest of the process.
            get_runtime();
        }
        // The update path stores the new flag unconditionally, so passing no verbose value resets
        // it to false.
        g_verbose.store(is_verbose, std::memory_order_relaxed);
        VQ_DEBUG(kLoggerTarget, "Verbose logging {}", is_verbose ? "enabled" : "disabled");
        // Unlike the first install, this path does not check the filter before warning, so the
        // logger's own filter decides whether the warning shows.
        if (webrtc_logs) {
            webrtc_library_warning();
        }
        VQ_DEBUG(kLoggerTarget,
                 "Logger already initialized for '{}', updated verbose={}, webrtc_logs={}",
                 logger_name, is_verbose, webrtc_logs);
        return {};
    }

    const LevelFilter max = level_filter_from_python(level);
    auto [tx, rx] = platform::async::unbounded_channel<LogMessage>();
    // Installed for the rest of the process, never replaced.
    auto* logger = new ChannelLogger(std::move(tx), max);
    if (!platform::log::set_logger(logger)) {
        delete logger;
        return tl::make_unexpected(LoggerInitError{
            "attempted to set a logger after the logging system was already initialized"});
    }
    // Set only after set_logger succeeds, so the global maximum matches the logger's own filter.
    platform::log::set_max_level(max);
    g_channel_logger.store(logger);
    // libnice reports through GLib: its records join the system's own.
    platform::log::install_glib_log_bridge();

    // The first consumer runs on the current runtime; the hook captures the logger pointer and a
    // copy of the spawner to start each later one.
    RuntimeHandle rt = get_runtime();
    spawn_consumer(rt, std::move(rx));
    on_runtime_rebuilt([logger, spawn_consumer](const RuntimeHandle& next) {
        logger->restart_on(next, spawn_consumer);
    });

    VQ_DEBUG(kLoggerTarget, "Channel-based logger initialized for '{}' with level {}", logger_name,
             platform::log::filter_name(max));
    g_verbose.store(is_verbose, std::memory_order_relaxed);
    VQ_DEBUG(kLoggerTarget, "Verbose logging {}", is_verbose ? "enabled" : "disabled");
    // Warns only when the filter admits Warn records, so not for a Python level of 40, which maps
    // to Error.
    if (webrtc_logs && max >= LevelFilter::Warn) {
        webrtc_library_warning();
    }
    if (is_verbose) {
        log_configuration_dump();
    }
    return {};
}

// Each value is read through its settings accessor at call time, and every line is dropped unless
// debug records pass the filter.
void log_configuration_dump() {
    VQ_DEBUG(kLoggerTarget, "=== Ostrel WebRTC Configuration (Verbose Mode) ===");
    VQ_DEBUG(kLoggerTarget, "Backend flush timeout: {}", backend_flush_timeout());
    VQ_DEBUG(kLoggerTarget, "Max flush failures: {}", max_flush_failures());
    VQ_DEBUG(kLoggerTarget, "Channel shutdown grace: {}", channel_shutdown_grace());
    VQ_DEBUG(kLoggerTarget, "Data channel close timeout: {}", data_channel_close_timeout());
    VQ_DEBUG(kLoggerTarget, "Peer connection close timeout: {}", peer_connection_close_timeout());
    VQ_DEBUG(kLoggerTarget, "Disconnect to EOF delay: {}", disconnect_to_eof_delay());
    VQ_DEBUG(kLoggerTarget, "ICE gather timeout: {}", ice_gather_timeout());
    VQ_DEBUG(kLoggerTarget, "ICE restart answer timeout: {}", ice_restart_answer_timeout());
    VQ_DEBUG(kLoggerTarget, "ICE disconnected wait: {}", ice_disconnected_wait());
    VQ_DEBUG(kLoggerTarget, "Activity timeout: {}", activity_timeout());
    VQ_DEBUG(kLoggerTarget, "Stale tube sweep interval: {}", stale_tube_sweep_interval());
    VQ_DEBUG(kLoggerTarget, "Max concurrent creates: {}", max_concurrent_creates());
    VQ_DEBUG(kLoggerTarget, "Router HTTP timeout: {}", router_http_timeout());
    VQ_DEBUG(kLoggerTarget, "Tube creation timeout: {}", tube_creation_timeout());
    VQ_DEBUG(kLoggerTarget, "Router circuit breaker threshold: {}",
             router_circuit_breaker_threshold());
    VQ_DEBUG(kLoggerTarget, "Router circuit breaker cooldown: {}",
             router_circuit_breaker_cooldown());
    VQ_DEBUG(kLoggerTarget, "Include WebRTC logs: {}", include_webrtc_logs());
    VQ_DEBUG(kLoggerTarget, "{}", std::string(45, '='));
}

}  // namespace velmora_qor_webrtc
