#pragma once
// The registry's admission figures as the host reads them for back-pressure: whether another
// creation would be admitted now and how long to wait before trying.
#include <Python.h>

#include <cstdint>

#include "velmora-qor-webrtc/src/tube_registry.hpp"

namespace velmora_qor_webrtc::python {

struct Capacity {
    bool can_accept_more = false;
    uint64_t active_creates = 0;
    uint64_t max_concurrent = 0;
    uint64_t queue_depth = 0;
    uint64_t avg_create_time_ms = 0;
    uint64_t total_creates = 0;
    uint64_t total_failures = 0;
    uint64_t load_percentage = 0;
    uint64_t suggested_delay_ms = 0;
};

// The suggested wait grows in steps with the load, so that hosts back off harder near the limit.
uint64_t suggested_delay_ms(uint64_t load_percentage);
Capacity capacity_from(const RegistryMetrics& metrics);
// The dictionary, keys in the order of the fields above; null with the exception set.
PyObject* capacity_dict(const Capacity& c);

}  // namespace velmora_qor_webrtc::python
