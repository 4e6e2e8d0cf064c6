/*
 * FakeDataChannel implements DataChannelPort in memory: every override and every setter for the
 * test takes one mutex, successful sends are recorded for sent() and wait_sent(), and the test
 * sets failures, delays, the buffered amount and state changes. Handlers installed by on_open,
 * on_message, on_close and on_error are copied out under the lock and called after it is released,
 * on the thread of whoever triggers them (open, deliver, raise_error, close), so a handler may
 * call back into the fake. A send is checked in order: delay, injected failure, then state, and
 * only a send passing all three is recorded.
 */
#pragma once
// A data channel without a peer, for the faults a real pair will not produce on demand: sends
// that fail or stall, a buffered amount set by the test, open and close at the test's moment.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes/bytes.hpp"
#include "velmora-qor-webrtc/src/webrtc_data_channel.hpp"

namespace test_support {

using namespace velmora_qor_webrtc;

class FakeDataChannel : public DataChannelPort {
  public:
    explicit FakeDataChannel(std::string label = "fake",
                             DataChannelReadyState state = DataChannelReadyState::Open)
        : label_(std::move(label)), state_(state) {}

    const std::string& label() const override { return label_; }
    DataChannelReadyState ready_state() const override {
        std::lock_guard lock(mu_);
        return state_;
    }
    tl::expected<size_t, SendError> send(platform::bytes::Bytes message) override {
        std::unique_lock lock(mu_);
        // Counts every attempt, failed ones included; sent_ keeps only successful sends.
        ++send_calls_;
        if (send_delay_) {
            // A stalled stack: the sending thread is held, as a slow transport would hold it.
            auto delay = *send_delay_;
            // The lock is released while sleeping so the test and other callers are not blocked;
            // failures and state are read after it is taken again.
            lock.unlock();
            std::this_thread::sleep_for(delay);
            lock.lock();
        }
        // Injected failures come before the state check: after fail_next_sends(2) on a closed
        // channel, two sends return the injected error and the third returns ChannelClosed.
        if (fail_sends_ > 0) {
            --fail_sends_;
            return tl::unexpected(SendError{fail_kind_, fail_text_});
        }
        if (state_ != DataChannelReadyState::Open) {
            return tl::unexpected(
                SendError{SendFailure::ChannelClosed, "DataChannel is not opened"});
        }
        sent_.push_back(message);
        // Wakes any wait_sent caller.
        cv_.notify_all();
        return message.size();
    }
    uint64_t buffered_amount() const override {
        std::lock_guard lock(mu_);
        return buffered_;
    }
    tl::expected<void, std::string> close() override {
        std::function<void()> handler;
        {
            std::lock_guard lock(mu_);
            // With fail_close set, close returns that error and leaves the state and the close
            // handler untouched.
            if (close_error_) {
                return tl::unexpected(*close_error_);
            }
            // No check for an earlier close: each close runs the handler again.
            state_ = DataChannelReadyState::Closed;
            handler = on_close_;
        }
        if (handler) {
            handler();
        }
        return {};
    }
    void on_open(std::function<void()> handler) override {
        std::lock_guard lock(mu_);
        on_open_ = std::move(handler);
    }
    void on_message(std::function<void(platform::bytes::Bytes)> handler) override {
        std::lock_guard lock(mu_);
        on_message_ = std::move(handler);
    }
    void on_close(std::function<void()> handler) override {
        std::lock_guard lock(mu_);
        on_close_ = std::move(handler);
    }
    void on_error(std::function<void(std::string)> handler) override {
        std::lock_guard lock(mu_);
        on_error_ = std::move(handler);
    }

    // The test's side.
    void open() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mu_);
            // Sets Open without checking the previous state, then runs the open handler outside
            // the lock.
            state_ = DataChannelReadyState::Open;
            handler = on_open_;
        }
        if (handler) {
            handler();
        }
    }
    // Delivers a message as the stack would: to the handler installed now, on the caller's
    // thread. False when no handler is installed.
    bool deliver(platform::bytes::Bytes message) {
        std::function<void(platform::bytes::Bytes)> handler;
        {
            std::lock_guard lock(mu_);
            handler = on_message_;
        }
        if (!handler) {
            return false;
        }
        // The copy is called, so a handler replaced while this runs does not get this message.
        handler(std::move(message));
        return true;
    }
    void raise_error(std::string text) {
        std::function<void(std::string)> handler;
        {
            std::lock_guard lock(mu_);
            handler = on_error_;
        }
        // Without a handler the error text is dropped.
        if (handler) {
            handler(std::move(text));
        }
    }
    void set_state(DataChannelReadyState state) {
        std::lock_guard lock(mu_);
        // Changes the state without running any handler, unlike open and close.
        state_ = state;
    }
    void set_buffered_amount(uint64_t amount) {
        std::lock_guard lock(mu_);
        // Only reported; sends never change it.
        buffered_ = amount;
    }
    void fail_next_sends(int count, std::string text = "injected send failure",
                         SendFailure kind = SendFailure::Other) {
        std::lock_guard lock(mu_);
        // Replaces any remaining count; the text and kind apply to every one of the failing sends.
        fail_sends_ = count;
        fail_text_ = std::move(text);
        fail_kind_ = kind;
    }
    void set_send_delay(std::optional<std::chrono::milliseconds> delay) {
        std::lock_guard lock(mu_);
        // nullopt turns the delay off.
        send_delay_ = delay;
    }
    void fail_close(std::string text) {
        std::lock_guard lock(mu_);
        close_error_ = std::move(text);
    }
    std::vector<platform::bytes::Bytes> sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }
    size_t send_calls() const {
        std::lock_guard lock(mu_);
        return send_calls_;
    }
    // Waits (bounded) until at least n messages have been sent.
    bool wait_sent(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::unique_lock lock(mu_);
        // The predicate is checked under the lock, so a spurious wakeup does no harm; false means
        // the limit passed first.
        return cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
    }

  private:
    const std::string label_;
    // Mutable so the const readers can lock it.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    DataChannelReadyState state_;
    uint64_t buffered_ = 0;
    int fail_sends_ = 0;
    std::string fail_text_;
    SendFailure fail_kind_ = SendFailure::Other;
    std::optional<std::chrono::milliseconds> send_delay_;
    std::optional<std::string> close_error_;
    std::vector<platform::bytes::Bytes> sent_;
    size_t send_calls_ = 0;
    std::function<void()> on_open_;
    std::function<void(platform::bytes::Bytes)> on_message_;
    std::function<void()> on_close_;
    std::function<void(std::string)> on_error_;
};

}  // namespace test_support
