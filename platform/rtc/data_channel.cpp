/*
 * Wraps the SCTP layer's channel so it can be called from any thread. attach builds the wrapper,
 * then install routes the inner channel's events through the deliver_* methods into the
 * HandlerSlots. A send made on the context goes straight to the inner channel; a send made
 * elsewhere is first checked and counted in posting_ by post_send, then handed to run_inline. Each
 * send on the context is bracketed by HeldSends. Messages that arrive before a message handler is
 * set wait in early_, and replay_early hands them over on the context.
 */
#include "platform/rtc/data_channel.hpp"

#include <asio/post.hpp>

namespace platform::rtc {

namespace {

// RAII bracket: the burst gets true on construction and false on destruction, so every datagram
// the wrapped send makes falls between the two calls. An empty SendBurst makes both calls no-ops.
class HeldSends {
  public:
    explicit HeldSends(const SendBurst& burst) : burst_(burst) {
        if (burst_) {
            burst_(true);
        }
    }
    ~HeldSends() {
        if (burst_) {
            burst_(false);
        }
    }
    HeldSends(const HeldSends&) = delete;
    HeldSends& operator=(const HeldSends&) = delete;

  private:
    // A reference, not a copy: a HeldSends must not outlive the SendBurst it was built from.
    const SendBurst& burst_;
};

}  // namespace

// install runs only after the shared_ptr owns the object, because weak_from_this() is empty until
// then.
std::shared_ptr<DataChannel> DataChannel::attach(Strand strand,
                                                 std::shared_ptr<sctp::DataChannel> inner,
                                                 SendBurst burst) {
    std::shared_ptr<DataChannel> ch(
        new DataChannel(std::move(strand), std::move(inner), std::move(burst)));
    ch->install();
    return ch;
}

DataChannel::DataChannel(Strand strand, std::shared_ptr<sctp::DataChannel> inner, SendBurst burst)
    : strand_(std::move(strand)), inner_(std::move(inner)), burst_(std::move(burst)) {
    // An id that is already known is stored now; otherwise id_ stays -1 until deliver_open copies
    // it.
    if (auto id = inner_->id()) {
        id_.store(*id);
    }
}

// The inner channel's handlers hold the face weakly: the face owns the inner channel.
void DataChannel::install() {
    std::weak_ptr<DataChannel> weak = weak_from_this();
    inner_->on_message([weak](const DataChannelMessage& m) {
        if (auto self = weak.lock()) {
            self->deliver_message(m);
        }
    });
    inner_->on_close([weak] {
        if (auto self = weak.lock()) {
            self->deliver_close();
        }
    });
    inner_->on_error([weak](const DataChannelError& e) {
        if (auto self = weak.lock()) {
            self->error_.invoke(e);
        }
    });
    inner_->on_buffered_amount_low([weak] {
        if (auto self = weak.lock()) {
            self->low_.invoke();
        }
    });
    inner_->on_open([weak] {
        if (auto self = weak.lock()) {
            self->deliver_open();
        }
    });
}

template <class F>
void DataChannel::on_context(F fn) {
    // On the strand, fn runs before this call returns and keeps its place among the caller's work;
    // elsewhere it is posted and runs later.
    if (strand_.running_in_this_thread()) {
        fn();
    } else {
        asio::post(strand_, std::move(fn));
    }
}

std::optional<uint16_t> DataChannel::id() const {
    int32_t id = id_.load();
    // -1 means "no id". Every uint16_t value fits in int32_t, so the sign alone separates the two
    // cases.
    return id < 0 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(id));
}

void DataChannel::deliver_open() {
    if (auto id = inner_->id()) {
        id_.store(*id);
    }
    std::shared_ptr<const std::function<void()>> handler;
    {
        // open_delivered_ is tested and set under open_mu_, so deliver_open and on_open cannot
        // both run the handler. The handler is called after the lock is released, so a handler
        // that calls on_open does not deadlock on the non-recursive mutex.
        std::lock_guard lock(open_mu_);
        handler = open_.load();
        // With no handler yet, open_delivered_ stays false, so a later on_open can still deliver
        // the event.
        if (!handler || open_delivered_) {
            return;
        }
        open_delivered_ = true;
    }
    (*handler)();
}

void DataChannel::on_open(std::function<void()> handler) {
    open_.set(std::move(handler));
    // The handler is stored before the state is checked. If the channel opens in between,
    // deliver_open finds the handler; if it does not, this path sees Open. The lock decides which
    // of the two runs it.
    if (ready_state() != ReadyState::Open) {
        return;
    }
    std::shared_ptr<const std::function<void()>> now;
    {
        std::lock_guard lock(open_mu_);
        now = open_.load();
        if (!now || open_delivered_) {
            return;
        }
        open_delivered_ = true;
    }
    (*now)();
}

void DataChannel::on_message(std::function<void(const DataChannelMessage&)> handler) {
    message_.set(std::move(handler));
    message_handler_seen_.store(true);
    on_context([self = shared_from_this()] { self->replay_early(); });
}

void DataChannel::deliver_message(const DataChannelMessage& message) {
    if (detached_) {
        return;
    }
    // Kept messages go first, so a message never overtakes one that arrived before it.
    if (!early_.empty() || !message_handler_seen_.load()) {
        // Example: A and B arrive with no handler, so early_ holds A and B. The handler is set,
        // and C arrives before the posted replay runs. C is appended rather than delivered, and
        // the replay hands over A, B and C in that order.
        early_.push_back(message);
        return;
    }
    message_.invoke(message);
}

void DataChannel::replay_early() {
    // detached_ is checked on every turn, so a handler that detaches the channel stops the replay.
    while (!early_.empty() && !detached_) {
        DataChannelMessage m = std::move(early_.front());
        early_.pop_front();
        message_.invoke(m);
    }
}

void DataChannel::deliver_close() {
    // Kept messages are flushed first, so none arrive after the close handler. Clearing afterwards
    // makes close the last event.
    replay_early();
    close_.invoke();
    clear_handlers();
}

void DataChannel::clear_handlers() {
    open_.clear();
    message_.clear();
    close_.clear();
    error_.clear();
    low_.clear();
}

void DataChannel::detach() {
    detached_ = true;
    early_.clear();
    clear_handlers();
    // Clearing the inner channel's handlers as well means no later inner event reaches this
    // wrapper.
    inner_->clear_handlers();
}

tl::expected<size_t, DataChannelError> DataChannel::send_binary(std::span<const uint8_t> data) {
    if (strand_.running_in_this_thread()) {
        HeldSends held(burst_);
        return inner_->send_binary(data);
    }
    // Off the context the span is copied, because the caller's memory may be gone by the time the
    // send runs.
    return post_send(true, bytes::Bytes::copy_from(data));
}

tl::expected<size_t, DataChannelError> DataChannel::send_binary(bytes::Bytes data) {
    if (strand_.running_in_this_thread()) {
        HeldSends held(burst_);
        return inner_->send_binary(std::move(data));
    }
    return post_send(true, std::move(data));
}

tl::expected<size_t, DataChannelError> DataChannel::send_text(std::string_view text) {
    if (strand_.running_in_this_thread()) {
        HeldSends held(burst_);
        return inner_->send_text(text);
    }
    return post_send(false, bytes::Bytes::copy_from(text));
}

tl::expected<size_t, DataChannelError> DataChannel::post_send(bool binary, bytes::Bytes data) {
    if (ready_state() != ReadyState::Open) {
        return tl::make_unexpected(DataChannelError::not_open());
    }
    // 0 means the limit is unknown and skips the check. With a limit of 65536, a 70000-byte
    // message fails here with too_large.
    uint64_t limit = max_message_size_.load();
    if (limit != 0 && data.size() > limit) {
        return tl::make_unexpected(DataChannelError::too_large(data.size(), limit));
    }
    size_t size = data.size();
    // The size is added before the hand-off and subtracted first thing on the context, so
    // buffered_amount covers the bytes in between.
    posting_.fetch_add(size);
    // The caller holds no lock of the connection's, so it may do the connection's work itself.
    async::run_inline(strand_,
                      [self = shared_from_this(), binary, data = std::move(data)]() mutable {
                          self->posting_.fetch_sub(data.size());
                          HeldSends held(self->burst_);
                          auto sent = binary ? self->inner_->send_binary(std::move(data))
                                             : self->inner_->send_text(data.view());
                          // The caller already got the size back, so a refusal made on the context
                          // can only surface through the error handler.
                          if (!sent) {
                              self->error_.invoke(sent.error());
                          }
                      });
    return size;
}

uint64_t DataChannel::buffered_amount() const {
    return inner_->buffered_amount() + posting_.load();
}

void DataChannel::set_buffered_amount_low_threshold(uint64_t threshold) {
    // The threshold is stored at once, so the getter reflects it before the inner channel is
    // updated on the context.
    low_threshold_.store(threshold);
    on_context([self = shared_from_this(), threshold] {
        self->inner_->set_buffered_amount_low_threshold(threshold);
    });
}

void DataChannel::close() {
    on_context([self = shared_from_this()] { self->inner_->close(); });
}

}  // namespace platform::rtc
