#pragma once
// The registry's two shared maps. Creation, close tasks, the actor and every lookup use them at
// the same time; when an operation needs both, it takes the conversation map first.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/sharded_map.hpp"
#include "velmora-qor-webrtc/src/tube.hpp"

namespace velmora_qor_webrtc {

class TubeMaps {
  public:
    platform::async::ShardedTextMap<TubePtr> tubes;
    // Conversation id to tube id.
    platform::async::ShardedTextMap<std::string> conversations;

    // The conversation's tube, looked up while the conversation's shard is still read-locked, so
    // a mapping removed together with its tube is never seen half-way.
    TubePtr get_by_conversation_id(std::string_view conversation_id) const {
        auto found = conversations.with_value(conversation_id, [this](const std::string& tube_id) {
            auto tube = tubes.get(tube_id);
            return tube ? *tube : TubePtr{};
        });
        return found ? *found : TubePtr{};
    }
    TubePtr get_by_tube_id(std::string_view tube_id) const {
        auto tube = tubes.get(tube_id);
        return tube ? *tube : TubePtr{};
    }
    // Takes the tube and every conversation mapped to it out of the maps.
    std::vector<std::string> remove_tube(std::string_view tube_id) {
        auto conversation_ids = conversations.remove_if(
            [tube_id](const std::string& mapped) { return mapped == tube_id; });
        tubes.remove(tube_id);
        return conversation_ids;
    }
};

}  // namespace velmora_qor_webrtc
