/*
 * Keeps seconds and nanoseconds apart, with nanoseconds always below one billion because every
 * constructor normalizes them; that is what lets the defaulted comparison order values field by
 * field. Addition saturates at max, subtraction saturates at zero, and conversion to a chrono
 * duration clamps to its range in both directions.
 */
#pragma once
// A span of time that holds any u64 number of seconds, as settings may ask for, and saturates
// when it has to become a timer's (signed, 64-bit nanosecond) duration.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace platform::async {

class Duration {
  public:
    constexpr Duration() = default;
    // Excess nanoseconds carry into seconds: (1, 2'500'000'000) becomes 3 s and 500'000'000 ns.
    constexpr Duration(uint64_t secs, uint32_t nanos)
        : secs_(secs + nanos / 1'000'000'000u), nanos_(nanos % 1'000'000'000u) {}
    template <class Rep, class Period>
    constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
        : Duration(from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}

    static constexpr Duration from_secs(uint64_t s) { return {s, 0}; }
    static constexpr Duration from_millis(uint64_t ms) {
        // 1500 ms splits into 1 s and 500'000'000 ns.
        return {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000u};
    }
    static constexpr Duration from_micros(uint64_t us) {
        return {us / 1'000'000, static_cast<uint32_t>(us % 1'000'000) * 1000u};
    }
    static constexpr Duration zero() { return {}; }
    static constexpr Duration max() { return {UINT64_MAX, 999'999'999u}; }

    constexpr uint64_t secs() const { return secs_; }
    constexpr uint32_t subsec_nanos() const { return nanos_; }
    constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }
    // Whole milliseconds, saturating.
    constexpr uint64_t as_millis() const {
        // Past this, multiplying by 1000 would wrap.
        if (secs_ > UINT64_MAX / 1000) {
            return UINT64_MAX;
        }
        return secs_ * 1000 + nanos_ / 1'000'000;
    }
    constexpr double as_secs_f64() const { return static_cast<double>(secs_) + nanos_ / 1e9; }

    // The duration a timer can take: values past ~292 years become the largest one.
    constexpr std::chrono::nanoseconds to_chrono() const {
        // The largest nanosecond count, INT64_MAX, splits as 9'223'372'036 s and 854'775'807 ns;
        // within those limits the product below cannot overflow.
        constexpr uint64_t kMaxSecs = INT64_MAX / 1'000'000'000;
        constexpr uint32_t kMaxNanos = INT64_MAX % 1'000'000'000;
        if (secs_ > kMaxSecs || (secs_ == kMaxSecs && nanos_ > kMaxNanos)) {
            return std::chrono::nanoseconds::max();
        }
        return std::chrono::nanoseconds(static_cast<int64_t>(secs_) * 1'000'000'000 + nanos_);
    }

    // Saturating arithmetic.
    constexpr Duration operator+(Duration o) const {
        uint64_t n = uint64_t{nanos_} + o.nanos_;
        uint64_t carry = n / 1'000'000'000u;
        // Carry is 0 or 1, and each sum is checked before it is formed: 1.6 s + 0.7 s gives n of
        // 1.3e9, carry 1, and a result of 2.3 s.
        if (secs_ > UINT64_MAX - o.secs_ || secs_ + o.secs_ > UINT64_MAX - carry) {
            return max();
        }
        return {secs_ + o.secs_ + carry, static_cast<uint32_t>(n % 1'000'000'000u)};
    }
    constexpr Duration saturating_sub(Duration o) const {
        if (*this <= o) {
            return zero();
        }
        uint64_t s = secs_ - o.secs_;
        int64_t n = static_cast<int64_t>(nanos_) - o.nanos_;
        // Borrow a second: 2.1 s minus 0.5 s gives n of −400'000'000, so the result is 1 s and
        // 600'000'000 ns; s cannot underflow because this exceeds o.
        if (n < 0) {
            n += 1'000'000'000;
            s -= 1;
        }
        return {s, static_cast<uint32_t>(n)};
    }

    constexpr auto operator<=>(const Duration&) const = default;

    // "2s", "100ms", "1.5s".
    std::string to_string() const;

  private:
    static constexpr Duration from_chrono(std::chrono::nanoseconds ns) {
        // Zero and negative chrono spans both give zero.
        if (ns.count() <= 0) {
            return {};
        }
        auto c = static_cast<uint64_t>(ns.count());
        return {c / 1'000'000'000u, static_cast<uint32_t>(c % 1'000'000'000u)};
    }

    uint64_t secs_ = 0;
    uint32_t nanos_ = 0;
};

}  // namespace platform::async

template <>
struct fmt::formatter<platform::async::Duration> : fmt::formatter<std::string_view> {
    // Formats through to_string so width and alignment specs from the string_view formatter apply.
    auto format(const platform::async::Duration& d, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(d.to_string(), ctx);
    }
};
