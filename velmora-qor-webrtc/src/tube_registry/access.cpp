// What the health tasks and the peer connections see of the real registry: tubes through their
// access views, and closes through the actor, so that they are claimed once and removed by the
// close task like those Python asks for.
#include "velmora-qor-webrtc/src/tube_registry/access.hpp"

#include "velmora-qor-webrtc/src/tube_registry/maps.hpp"

namespace velmora_qor_webrtc {

namespace {

class RegistryAccessView final : public TubeRegistryAccess {
  public:
    explicit RegistryAccessView(TubeRegistry& registry) : registry_(registry) {}

    std::vector<std::string> tube_ids() const override { return registry_.all_tube_ids(); }
    std::vector<std::pair<std::string, TubeRef>> entries() const override {
        std::vector<std::pair<std::string, TubeRef>> out;
        for (auto& [id, tube] : registry_.maps()->tubes.entries()) {
            out.emplace_back(id, tube->access());
        }
        return out;
    }
    TubeRef get(std::string_view tube_id) const override {
        auto tube = registry_.get_by_tube_id(tube_id);
        return tube ? tube->access() : nullptr;
    }
    platform::async::Task<tl::expected<void, std::string>> close_tube(
        std::string tube_id, CloseConnectionReason reason) override {
        auto closing = registry_.close_tube(std::move(tube_id), reason);
        co_return co_await std::move(closing);
    }

  private:
    TubeRegistry& registry_;
};

}  // namespace

std::shared_ptr<TubeRegistryAccess> make_tube_registry_access(TubeRegistry& registry) {
    return std::make_shared<RegistryAccessView>(registry);
}

}  // namespace velmora_qor_webrtc
