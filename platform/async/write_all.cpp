/*
 * Gives WriteErrc its own error category, so a WriteZero code prints as "write zero" and never
 * equals a code from another category.
 */
#include "platform/async/write_all.hpp"

#include <string>

namespace platform::async {
namespace {

class WriteCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "platform::async::write"; }
    std::string message(int value) const override {
        if (static_cast<WriteErrc>(value) == WriteErrc::WriteZero) {
            return "write zero";
        }
        return "unknown write error";
    }
};

}  // namespace

const std::error_category& write_category() {
    // One function-local instance, because error categories compare by address.
    static const WriteCategory category;
    return category;
}

std::error_code make_error_code(WriteErrc e) {
    return {static_cast<int>(e), write_category()};
}

}  // namespace platform::async
