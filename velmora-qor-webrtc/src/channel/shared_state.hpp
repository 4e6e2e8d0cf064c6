#pragma once
// The kinds of shared state a channel hands to the tasks around it: maps that many tasks use
// without an outer lock, values that their users hold across suspension points, and task lists
// that are only ever touched for a moment. Every type is a handle: copies share one state. The
// handles themselves are the toolkit's; the channel's files know them by these names.
#include "platform/async/async.hpp"
#include "platform/async/async_shared.hpp"
#include "platform/async/concurrent_map.hpp"
#include "platform/async/sender_slot.hpp"
#include "platform/async/task_list.hpp"

namespace velmora_qor_webrtc::channel {

using platform::async::AsyncShared;
using platform::async::ConcurrentMap;
using platform::async::SharedSenderSlot;
using platform::async::TaskList;

}  // namespace velmora_qor_webrtc::channel
