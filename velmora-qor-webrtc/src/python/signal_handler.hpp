#pragma once
// Delivers a tube's signals (local ICE candidates, state changes, restart offers, closed
// channels) to the signal callback that Python gave at tube creation, one call per signal, in
// the order they were sent.
#include <memory>
#include <string>

#include "platform/async/channel.hpp"
#include "platform/async/task.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/runtime.hpp"
#include "velmora-qor-webrtc/src/webrtc_core/signal.hpp"

namespace velmora_qor_webrtc::python {

inline constexpr const char* kSignalHandlerTarget = "velmora_qor_webrtc::python::signal_handler";

// Runs until every sending end of the queue is gone and every queued signal was delivered. Each
// signal reaches the callback as a new dict with exactly the str items "tube_id", "kind",
// "data", "conversation_id" and "signal_id"; what the callback raises is logged, never retried,
// and stops nothing.
platform::async::Task<void> signal_handler_task(std::string tube_id,
                                                platform::async::Receiver<SignalMessage> rx,
                                                std::shared_ptr<PyRef> callback);

// Starts the task on `runtime` (detached). `callback` is a strong reference taken with the lock.
void spawn_signal_handler_task(const RuntimeHandle& runtime, std::string tube_id,
                               platform::async::Receiver<SignalMessage> rx, PyRef callback);

}  // namespace velmora_qor_webrtc::python
