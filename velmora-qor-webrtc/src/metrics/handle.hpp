#pragma once
// A tube's registration with the process-wide metrics collector, for as long as the tube holds
// the handle.
#include <string>
#include <string_view>

namespace velmora_qor_webrtc::metrics {

inline constexpr const char* kHandleTarget = "velmora_qor_webrtc::metrics::handle";

class MetricsHandle {
  public:
    // Registers the conversation with METRICS_COLLECTOR() (building it if need be).
    MetricsHandle(std::string conversation_id, std::string tube_id);
    // Unregisters the conversation; a moved-from handle does nothing.
    ~MetricsHandle();

    MetricsHandle(MetricsHandle&& other) noexcept;
    MetricsHandle& operator=(MetricsHandle&& other) noexcept;
    MetricsHandle(const MetricsHandle&) = delete;
    MetricsHandle& operator=(const MetricsHandle&) = delete;

    const std::string& conversation_id() const { return conversation_id_; }
    const std::string& tube_id() const { return tube_id_; }

  private:
    void release();

    std::string conversation_id_;
    std::string tube_id_;
    bool owns_ = true;
};

}  // namespace velmora_qor_webrtc::metrics
