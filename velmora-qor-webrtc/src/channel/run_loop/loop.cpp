// The task body of one channel: it turns the data channel's messages into frames and hands each
// on in arrival order, registers the connections the local server accepts, and watches the
// connection tasks for the loss of the one connection a Guacd channel cannot live without.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async/select.hpp"
#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/channel/log_ids.hpp"
#include "velmora-qor-webrtc/src/channel/run_loop/steps.hpp"
#include "velmora-qor-webrtc/src/verbose.hpp"

namespace velmora_qor_webrtc::channel {

namespace {

using platform::async::CancellationToken;
using platform::async::Receiver;
using platform::async::Task;
using platform::async::TaskHandle;
using platform::async::TryRecvError;
using platform::bytes::Bytes;
using run_loop::ExitReceiver;
using run_loop::RunResult;

constexpr size_t kReceiveBufferCapacity = 65536;

// A selection sees only a stored permit, but the close paths wake the notifier's current
// waiters without storing one. A waiter that lives as long as the loop turns either kind of
// notification into a token that stays set.
Task<void> watch_shutdown(platform::async::Notify notify, CancellationToken fired) {
    co_await notify.notified();
    fired.cancel();
}

// The close paths set the closing flag before they wake the notifier's waiters, so a wait that
// also counts the flag as a notification cannot miss one sent before the watcher was listening.
platform::async::SelectSource closing_flag_source(const platform::async::Notify& notify,
                                                  const std::shared_ptr<std::atomic<bool>>& flag) {
    return {&notify.mutex(), &notify.waiters(), [flag] { return flag->load(); }};
}

struct AbortOnExit {
    TaskHandle<void> task;
    ~AbortOnExit() { task.abort(); }
};

// Whatever ends the run, the lane must not carry frames past it.
struct LaneInstalled {
    explicit LaneInstalled(const Channel& channel) : slot(channel.receive_queue_sender) {
        slot.install_lane(run_loop::make_data_lane(channel));
    }
    ~LaneInstalled() { slot.remove_lane(); }
    ReceiveQueueSender slot;
};

// Ends the tasks of a connection that is no longer in the map (displaced by a newer one of the
// same number, or reported ended). The loop does not wait for the bounded shutdown.
Task<void> shut_down_removed(Conn conn, std::string channel_id, uint32_t conn_no) {
    co_await graceful_shutdown(conn, std::move(channel_id), conn_no);
}

enum class Event { Shutdown, Accepted, Message, ExitReport };
enum class Next { Pass, EndOfRun };

class RunLoop {
  public:
    RunLoop(Channel& channel, std::optional<Receiver<AcceptedConnection>> accepted,
            ExitReceiver exit_reports, CancellationToken shutdown)
        : ch_(channel),
          accepted_(std::move(accepted)),
          exit_reports_(std::move(exit_reports)),
          shutdown_(std::move(shutdown)),
          buffer_(platform::bytes::BytesMut::with_capacity(kReceiveBufferCapacity)) {}

    Task<RunResult> run() {
        while (!ch_.close_state.should_exit->load()) {
            // Every complete frame is handled before the next wait, in arrival order.
            for (;;) {
                FrameParse parsed = try_parse_frame(buffer_);
                if (!parsed) {
                    co_return co_await run_loop::end_on_fatal_parse_error(ch_, parsed.error());
                }
                if (!*parsed) {
                    break;
                }
                co_await handle_frame(std::move(**parsed));
            }
            if (ch_.receive_queue) {
                ch_.receive_queue_sender.open_lane_if_drained(*ch_.receive_queue, buffer_.empty());
            }
            const Event event = co_await next_event();
            std::optional<RunResult> ended;
            Next next = Next::Pass;
            switch (event) {
                case Event::Shutdown:
                    next = on_shutdown();
                    break;
                case Event::Accepted:
                    next = on_accepted();
                    break;
                case Event::Message:
                    next = on_message();
                    if (next == Next::EndOfRun) {
                        ended = co_await run_loop::handle_data_channel_closed(ch_, exit_reports_);
                    }
                    break;
                case Event::ExitReport:
                    next = co_await on_exit_report();
                    break;
            }
            if (ended) {
                co_return std::move(*ended);
            }
            if (next == Next::EndOfRun) {
                break;
            }
        }
        co_return co_await run_loop::end_of_run(ch_);
    }

  private:
    Task<void> handle_frame(Frame frame) {
        ChannelResult handled = co_await run_loop::handle_frame(ch_, std::move(frame));
        if (!handled) {
            VQ_ERROR(kChannelCoreTarget, "Error handling frame ({}, error: {})",
                     ChannelIds{ch_.channel_id, ch_.conversation_id}, handled.error());
        }
    }

    Task<Event> next_event() {
        std::vector<platform::async::SelectSource> sources;
        std::vector<Event> events;
        sources.push_back(platform::async::source(shutdown_));
        events.push_back(Event::Shutdown);
        sources.push_back(
            closing_flag_source(ch_.close_state.shutdown_notify, ch_.close_state.should_exit));
        events.push_back(Event::Shutdown);
        if (accepted_) {
            sources.push_back(platform::async::source(*accepted_));
            events.push_back(Event::Accepted);
        }
        if (ch_.receive_queue) {
            sources.push_back(platform::async::source(*ch_.receive_queue));
            events.push_back(Event::Message);
        } else {
            co_return Event::Message;  // no queue reads as one that has closed
        }
        sources.push_back(platform::async::source(exit_reports_));
        events.push_back(Event::ExitReport);
        const size_t ready = co_await platform::async::select_ready(std::move(sources));
        co_return events[ready];
    }

    Next on_shutdown() {
        VQ_INFO(kChannelCoreTarget, "Shutdown notification received, exiting channel run loop ({})",
                ChannelIds{ch_.channel_id, ch_.conversation_id});
        if (ch_.active_protocol == ActiveProtocol::Guacd) {
            ch_.send_guacd_disconnect_immediate();
        }
        return Next::EndOfRun;
    }

    Next on_accepted() {
        auto accepted = accepted_->try_recv();
        if (!accepted) {
            if (accepted.error() == TryRecvError::Closed) {
                accepted_.reset();
            }
            return Next::Pass;
        }
        if (is_verbose_logging()) {
            VQ_DEBUG(kChannelCoreTarget, "Registering connection from server ({})",
                     ChannelIds{ch_.channel_id, ch_.conversation_id});
        }
        const uint32_t conn_no = accepted->conn_no;
        auto stream =
            std::make_unique<TcpHalvesStream>(std::nullopt, std::move(accepted->write_half));
        Conn conn = Conn::create(ch_.runtime, ch_.channel_id, conn_no, std::move(stream),
                                 std::move(accepted->outbound_task));
        if (accepted->closing) {
            conn.closing = accepted->closing;
            if (conn.closing->load()) {
                // The peer never heard of it: nothing may stay registered under its number.
                ch_.runtime->spawn(shut_down_removed(std::move(conn), ch_.channel_id, conn_no));
                return Next::Pass;
            }
        }
        if (std::optional<Conn> replaced = ch_.connections.insert(conn_no, std::move(conn))) {
            // Dropping the record alone would leave its tasks and socket running; the loop does
            // not wait for their bounded shutdown.
            ch_.runtime->spawn(shut_down_removed(std::move(*replaced), ch_.channel_id, conn_no));
        }
        return Next::Pass;
    }

    // EndOfRun when the receive queue has closed.
    Next on_message() {
        if (!ch_.receive_queue) {
            return Next::EndOfRun;
        }
        auto message = ch_.receive_queue->try_recv();
        if (!message) {
            return message.error() == TryRecvError::Closed ? Next::EndOfRun : Next::Pass;
        }
        append_message(*message);
        return Next::Pass;
    }

    void append_message(const Bytes& message) {
        if (ch_.capabilities.contains(Capabilities::FRAGMENTATION) && ch_.fragment_buffers &&
            is_fragment(message.span())) {
            FragmentResult result = ch_.fragment_buffers->accept(message);
            if (result.outcome != FragmentOutcome::Completed) {
                return;
            }
            result.frame.append_to(buffer_);
            if (is_verbose_logging()) {
                VQ_DEBUG(kChannelCoreTarget,
                         "Buffer size after reassembled frame ({}, buffer_size: {})",
                         ChannelIds{ch_.channel_id, ch_.conversation_id}, buffer_.size());
            }
            return;
        }
        buffer_.extend(message.span());
        if (is_verbose_logging()) {
            VQ_DEBUG(kChannelCoreTarget, "Buffer size after adding chunk ({}, buffer_size: {})",
                     ChannelIds{ch_.channel_id, ch_.conversation_id}, buffer_.size());
        }
    }

    Task<Next> on_exit_report() {
        auto report = exit_reports_.try_recv();
        if (!report) {
            co_return Next::Pass;
        }
        const uint32_t conn_no = report->conn_no;
        if (run_loop::is_stale_exit_report(ch_, *report)) {
            VQ_DEBUG(kChannelCoreTarget,
                     "Exit report of an earlier connection under a reused number ignored ({}, "
                     "conn_no: {})",
                     ChannelIds{ch_.channel_id, ch_.conversation_id}, conn_no);
            co_return Next::Pass;
        }
        VQ_INFO(kChannelCoreTarget,
                "Connection task reported exit to Channel run loop. ({}, conn_no: {})",
                ChannelIds{ch_.channel_id, ch_.conversation_id}, conn_no);
        bool critical = false;
        if (ch_.active_protocol == ActiveProtocol::Guacd) {
            auto primary = co_await ch_.guacd.primary_conn.lock();
            critical = *primary == conn_no;
        }
        if (!critical) {
            release_ended(conn_no);
            co_return Next::Pass;
        }
        VQ_WARN(kChannelCoreTarget,
                "Critical Guacd data connection has closed. Initiating channel shutdown. ({}, "
                "conn_no: {})",
                ChannelIds{ch_.channel_id, ch_.conversation_id}, conn_no);
        co_await run_loop::close_critical_connection(ch_, conn_no);
        co_return Next::EndOfRun;
    }

    // A connection whose task has ended carries no more data either way; left in the map it
    // would hold its socket and backend task until the channel ends, and count as open.
    void release_ended(uint32_t conn_no) {
        if (std::optional<Conn> removed = ch_.connections.remove(conn_no)) {
            ch_.runtime->spawn(shut_down_removed(std::move(*removed), ch_.channel_id, conn_no));
        }
    }

    Channel& ch_;
    std::optional<Receiver<AcceptedConnection>> accepted_;
    ExitReceiver exit_reports_;
    CancellationToken shutdown_;
    platform::bytes::BytesMut buffer_;
};

template <class T>
std::optional<T> take(std::optional<T>& slot) {
    std::optional<T> out = std::move(slot);
    slot.reset();
    return out;
}

}  // namespace

Task<tl::expected<void, ChannelError>> Channel::run(std::unique_ptr<Channel> channel) {
    Channel& ch = *channel;
    VQ_DEBUG(kChannelCoreTarget, "Channel.run() started ({})",
             ChannelIds{ch.channel_id, ch.conversation_id});
    CancellationToken shutdown;
    AbortOnExit watcher{
        ch.runtime->spawn(watch_shutdown(ch.close_state.shutdown_notify, shutdown))};
    if (ch.services.setup_webrtc_state_monitoring) {
        (void)co_await ch.services.setup_webrtc_state_monitoring(ch);
    }
    if (!ch.server_mode) {
        co_await run_loop::send_warmup_pings(ch);
    }
    std::optional<Receiver<AcceptedConnection>> accepted = take(ch.server.conn_rx);
    std::optional<ExitReceiver> exit_reports = take(ch.close_state.conn_closed_rx);
    if (!exit_reports) {
        VQ_ERROR(kChannelCoreTarget,
                 "conn_closed_rx was already taken or None. Channel cannot monitor connection "
                 "closures. ({})",
                 ChannelIds{ch.channel_id, ch.conversation_id});
        co_return tl::make_unexpected(
            ChannelError::internal("conn_closed_rx missing at start of run"));
    }
    const LaneInstalled lane(ch);
    RunLoop loop(ch, std::move(accepted), std::move(*exit_reports), shutdown);
    co_return co_await loop.run();
}

}  // namespace velmora_qor_webrtc::channel
