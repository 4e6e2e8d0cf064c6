#pragma once
// The argument views of a peeked instruction. Nearly every instruction on a stream has at most
// four arguments, so those stay inline and reading them allocates nothing.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace tessel_protocol {

class ArgViews {
  public:
    static constexpr size_t kInlineCapacity = 4;

    void push_back(std::string_view arg) {
        if (heap_.empty() && inline_count_ < kInlineCapacity) {
            inline_[inline_count_++] = arg;
            return;
        }
        if (heap_.empty()) {
            heap_.reserve(2 * kInlineCapacity);
            heap_.assign(inline_.begin(), inline_.end());
        }
        heap_.push_back(arg);
    }

    size_t size() const { return heap_.empty() ? inline_count_ : heap_.size(); }
    bool empty() const { return size() == 0; }
    // True once a fifth argument moved the views to the heap.
    bool spilled() const { return !heap_.empty(); }
    const std::string_view* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
    std::string_view operator[](size_t i) const { return data()[i]; }
    const std::string_view* begin() const { return data(); }
    const std::string_view* end() const { return data() + size(); }
    std::span<const std::string_view> span() const { return {data(), size()}; }

  private:
    std::array<std::string_view, kInlineCapacity> inline_{};
    size_t inline_count_ = 0;
    std::vector<std::string_view> heap_;
};

}  // namespace tessel_protocol
