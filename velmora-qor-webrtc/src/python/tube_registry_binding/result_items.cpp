// The pieces every result dictionary of the administration methods is built from.
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding/admin_methods.hpp"

namespace velmora_qor_webrtc::python {

bool put_new_item(PyObject* dict, const char* key, PyObject* value) {
    PyRef owned = PyRef::steal(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

bool put_counter_items(PyObject* dict, std::span<const CounterItem> counters) {
    for (const auto& [key, value] : counters) {
        if (!put_new_item(dict, key, PyLong_FromUnsignedLongLong(value))) {
            return false;
        }
    }
    return true;
}

}  // namespace velmora_qor_webrtc::python
