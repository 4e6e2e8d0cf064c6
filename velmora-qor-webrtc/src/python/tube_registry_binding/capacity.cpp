/*
 * Turns one RegistryMetrics snapshot into the Capacity figures and then into a Python dict for the
 * host's back-pressure. capacity_from derives admission, load and the stepped suggested delay.
 * capacity_dict builds the dict from those figures with the keys in field order.
 */
#include "velmora-qor-webrtc/src/python/tube_registry_binding/capacity.hpp"

#include "velmora-qor-webrtc/src/python/gil.hpp"

namespace velmora_qor_webrtc::python {

// Steps: 0 to 50 gives 0, 51 to 75 gives 100, 76 to 90 gives 500, 91 to 99 gives 2000, and 100 or
// more gives 5000. For example, a load of 80 gives 500.
uint64_t suggested_delay_ms(uint64_t load_percentage) {
    if (load_percentage <= 50) {
        return 0;
    }
    if (load_percentage <= 75) {
        return 100;
    }
    if (load_percentage <= 90) {
        return 500;
    }
    if (load_percentage <= 99) {
        return 2000;
    }
    return 5000;
}

Capacity capacity_from(const RegistryMetrics& m) {
    Capacity c;
    // The comparison is strict, so a limit of 0 admits nothing and a full limit (4 of 4) reports
    // false.
    c.can_accept_more = m.active_creates < m.max_concurrent;
    c.active_creates = m.active_creates;
    c.max_concurrent = m.max_concurrent;
    c.queue_depth = 0;
    // A negative average is clamped to 0 before the unsigned cast, which would otherwise turn it
    // into a huge number.
    const auto ns =
        static_cast<uint64_t>(m.avg_create_time.count() < 0 ? 0 : m.avg_create_time.count());
    // Whole seconds times 1000, plus the leftover milliseconds, truncated. For example,
    // 2,345,678,900 ns gives 2*1000 + 345 = 2345 ms.
    c.avg_create_time_ms = (ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
    c.total_creates = m.total_creates;
    c.total_failures = m.total_failures;
    // Integer percent, truncated. A zero limit reports 0 instead of dividing by zero. For example,
    // 3 of 4 gives 75 and a 100 ms delay; active creates above the limit give over 100 and so
    // 5000.
    c.load_percentage = m.max_concurrent == 0 ? 0 : m.active_creates * 100 / m.max_concurrent;
    c.suggested_delay_ms = suggested_delay_ms(c.load_percentage);
    return c;
}

PyObject* capacity_dict(const Capacity& c) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    // put owns `value` from here on. A null value, meaning its creation failed, makes put return
    // false with that exception still set.
    auto put = [&](const char* key, PyObject* value) {
        PyRef held = PyRef::steal(value);
        return held && PyDict_SetItemString(dict.get(), key, held.get()) == 0;
    };
    // The && chain stops at the first failure, so the values after it are never created.
    const bool ok = put("can_accept_more", PyBool_FromLong(c.can_accept_more ? 1 : 0)) &&
                    put("active_creates", PyLong_FromUnsignedLongLong(c.active_creates)) &&
                    put("max_concurrent", PyLong_FromUnsignedLongLong(c.max_concurrent)) &&
                    put("queue_depth", PyLong_FromUnsignedLongLong(c.queue_depth)) &&
                    put("avg_create_time_ms", PyLong_FromUnsignedLongLong(c.avg_create_time_ms)) &&
                    put("total_creates", PyLong_FromUnsignedLongLong(c.total_creates)) &&
                    put("total_failures", PyLong_FromUnsignedLongLong(c.total_failures)) &&
                    put("load_percentage", PyLong_FromUnsignedLongLong(c.load_percentage)) &&
                    put("suggested_delay_ms", PyLong_FromUnsignedLongLong(c.suggested_delay_ms));
    // On failure the PyRef drops the partly filled dict.
    return ok ? dict.release() : nullptr;
}

}  // namespace velmora_qor_webrtc::python
