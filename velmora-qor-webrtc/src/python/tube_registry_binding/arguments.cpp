// Argument extraction for the sequence-shaped parameters of the registry's methods.
#include <cstring>

#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python {

namespace {

// A str is a sequence of str, but never what a list parameter means.
bool refuse_str_as_list(PyObject* o, std::string_view param) {
    if (!PyUnicode_Check(o)) {
        return false;
    }
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to a list");
    add_processing_note(param);
    return true;
}

// Walks a sequence in index order, handing each item (a strong reference) to `take`.
template <class Take>
bool for_each_sequence_item(PyObject* o, std::string_view param, Take take) {
    if (!PySequence_Check(o)) {
        raise_not_instance(o, "Sequence", param);
        return false;
    }
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        add_processing_note(param);
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(o, i));
        if (!item) {
            add_processing_note(param);
            return false;
        }
        if (!take(item.get())) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> to_bytes(PyObject* o, std::string_view param) {
    if (!PyBytes_Check(o)) {
        raise_not_instance(o, "bytes", param);
        return std::nullopt;
    }
    const char* data = PyBytes_AsString(o);
    const Py_ssize_t n = PyBytes_Size(o);
    if (data == nullptr || n < 0) {
        add_processing_note(param);
        return std::nullopt;
    }
    return std::string(data, static_cast<size_t>(n));
}

std::optional<std::vector<uint8_t>> to_byte_list(PyObject* o, std::string_view param) {
    if (PyBytes_Check(o)) {
        auto raw = to_bytes(o, param);
        return raw ? std::optional<std::vector<uint8_t>>(std::in_place, raw->begin(), raw->end())
                   : std::nullopt;
    }
    if (PyByteArray_Check(o)) {
        const char* data = PyByteArray_AsString(o);
        const Py_ssize_t n = PyByteArray_Size(o);
        std::vector<uint8_t> out(static_cast<size_t>(n));
        if (n > 0) {
            std::memcpy(out.data(), data, static_cast<size_t>(n));
        }
        return out;
    }
    if (refuse_str_as_list(o, param)) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    bool ok = for_each_sequence_item(o, param, [&](PyObject* item) {
        auto v = to_bounded_integer(item, 0, 255, param);
        if (v) {
            out.push_back(static_cast<uint8_t>(*v));
        }
        return v.has_value();
    });
    return ok ? std::optional<std::vector<uint8_t>>(std::move(out)) : std::nullopt;
}

std::optional<std::vector<std::string>> to_text_list(PyObject* o, std::string_view param) {
    if (refuse_str_as_list(o, param)) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    bool ok = for_each_sequence_item(o, param, [&](PyObject* item) {
        auto text = to_text(item, param);
        if (text) {
            out.push_back(std::move(*text));
        }
        return text.has_value();
    });
    return ok ? std::optional<std::vector<std::string>>(std::move(out)) : std::nullopt;
}

}  // namespace velmora_qor_webrtc::python
