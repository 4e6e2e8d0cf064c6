#pragma once
// Waiting in tests for something other threads bring about, always with a time limit.
#include <chrono>
#include <thread>

namespace velmora_qor_webrtc::testing {

// Polls until the condition holds (true) or the time limit passes (false).
template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace velmora_qor_webrtc::testing
