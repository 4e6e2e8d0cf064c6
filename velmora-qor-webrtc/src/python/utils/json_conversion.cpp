// Python values to JSON values and back. Settings dictionaries come from host code that may hold
// secrets and may run Python code of its own while being read (a value's __str__), so the walk
// keeps strong references to what it reads and never logs a value.
#include <cmath>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python {

namespace {

using nlohmann::json;

// Deeply nested or self-containing values end in RecursionError instead of exhausting the
// native stack.
class JsonDepthGuard {
  public:
    // Py_EnterRecursiveCall returns nonzero and leaves RecursionError set once the interpreter's
    // recursion limit is reached; entered_ records this so that the destructor calls
    // Py_LeaveRecursiveCall only for a call that was actually counted.
    JsonDepthGuard() : entered_(Py_EnterRecursiveCall(" while converting a value to JSON") == 0) {}
    ~JsonDepthGuard() {
        if (entered_) {
            Py_LeaveRecursiveCall();
        }
    }
    JsonDepthGuard(const JsonDepthGuard&) = delete;
    JsonDepthGuard& operator=(const JsonDepthGuard&) = delete;
    bool entered() const { return entered_; }

  private:
    bool entered_;
};

// The length is passed on explicitly, so a str holding a NUL character keeps everything after it.
// A str that cannot be encoded as UTF-8, such as one with a lone surrogate, yields none with the
// encoding error left set.
std::optional<std::string> utf8_of_str(PyObject* s) {
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s, &n);
    if (c == nullptr) {
        return std::nullopt;
    }
    return std::string(c, static_cast<size_t>(n));
}

std::optional<std::string> repr_text(PyObject* o) {
    PyRef r = PyRef::steal(PyObject_Repr(o));
    if (!r) {
        return std::nullopt;
    }
    return utf8_of_str(r.get());
}

// Always returns false, so callers can return its result as a failure. When repr() itself fails,
// that exception stays pending in place of the RuntimeError.
bool raise_runtime_with_repr(const char* prefix, PyObject* o) {
    auto repr = repr_text(o);
    if (!repr) {
        return false;
    }
    PyErr_SetString(PyExc_RuntimeError, (prefix + *repr).c_str());
    return false;
}

// A value's conversion may run Python code that changes the dictionary being walked: the walk
// reads its own snapshot, and reports the change the way Python's own iteration would.
bool json_dict_unchanged(PyObject* dict, Py_ssize_t initial_size, PyObject* next_key) {
    // The size is compared first. A null next_key asks for the size check alone, which is what the
    // check after the last item uses.
    if (PyDict_Size(dict) != initial_size) {
        raise_panic("dictionary changed size during iteration");
        return false;
    }
    if (next_key == nullptr) {
        return true;
    }
    int present = PyDict_Contains(dict, next_key);
    if (present < 0) {
        return false;
    }
    if (present == 0) {
        raise_panic("dictionary keys changed during iteration");
        return false;
    }
    return true;
}

// PyDict_Items gives a separate list of (key, value) pairs, so the loop never iterates the live
// dict. Before each item after the first, the dict is checked against the state the previous
// value's conversion may have changed. Example: {"a": x, "b": 1} where str(x) deletes "b" fails at
// i = 1 because the size went from 2 to 1.
std::optional<json> json_from_dict(PyObject* dict) {
    PyRef items = PyRef::steal(PyDict_Items(dict));
    if (!items) {
        return std::nullopt;
    }
    const Py_ssize_t initial_size = PyDict_Size(dict);
    const Py_ssize_t count = PyList_Size(items.get());
    json out = json::object();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pair = PyList_GetItem(items.get(), i);
        PyObject* key = PyTuple_GetItem(pair, 0);
        PyObject* value = PyTuple_GetItem(pair, 1);
        if (i > 0 && !json_dict_unchanged(dict, initial_size, key)) {
            return std::nullopt;
        }
        // Example: the key 1 gives RuntimeError "Dict key is not a string: TypeError: 'int' object
        // is not an instance of 'str'".
        if (!PyUnicode_Check(key)) {
            std::string why =
                fmt::format("'{}' object is not an instance of 'str'", python_type_name(key));
            PyErr_SetString(PyExc_RuntimeError,
                            fmt::format("Dict key is not a string: TypeError: {}", why).c_str());
            return std::nullopt;
        }
        auto text = utf8_of_str(key);
        if (!text) {
            return std::nullopt;
        }
        auto converted = py_any_to_json_value(value);
        if (!converted) {
            return std::nullopt;
        }
        // The target is an nlohmann::json object, whose keys are kept sorted, so the dict's
        // insertion order is not preserved.
        out[*text] = std::move(*converted);
    }
    // Catches a change made by the last value's conversion, which no later loop pass would check.
    if (count > 0 && !json_dict_unchanged(dict, initial_size, nullptr)) {
        return std::nullopt;
    }
    return out;
}

std::optional<json> json_from_list(PyObject* list) {
    json out = json::array();
    const Py_ssize_t initial_len = PyList_Size(list);
    // The list size is re-read on every pass, so a list shortened by a conversion stops the walk
    // before indexing past its end. Items appended during the walk are ignored, and unlike dicts
    // no error is raised.
    for (Py_ssize_t i = 0; i < initial_len && i < PyList_Size(list); ++i) {
        PyRef item = PyRef::borrow(PyList_GetItem(list, i));
        auto converted = py_any_to_json_value(item.get());
        if (!converted) {
            return std::nullopt;
        }
        out.push_back(std::move(*converted));
    }
    return out;
}

// An int that fits int64 becomes a signed JSON integer. One above int64 but within uint64 becomes
// an unsigned one, for example 2**63 becomes 9223372036854775808. Anything beyond either side is
// tried as a double, for example 2**64 becomes 1.8446744073709552e19.
std::optional<json> json_from_int(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // A -1 result with an exception pending is a real failure, not the value -1.
    if (v == -1 && PyErr_Occurred()) {
        return std::nullopt;
    }
    if (overflow == 0) {
        return json(static_cast<int64_t>(v));
    }
    if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(o);
        // The all-ones result is ambiguous in the same way, so the pending error decides. The
        // OverflowError is cleared so that the double path can run.
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            return json(static_cast<uint64_t>(u));
        }
        PyErr_Clear();
    }
    double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        return std::nullopt;
    }
    if (!std::isfinite(d)) {
        raise_runtime_with_repr("Failed to convert large Python int to JSON number: ", o);
        return std::nullopt;
    }
    return json(d);
}

// JSON has no NaN or infinity, so these are refused with the repr in the message, for example
// "Failed to convert float to JSON number: nan".
std::optional<json> json_from_float(PyObject* o) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        return std::nullopt;
    }
    if (!std::isfinite(d)) {
        raise_runtime_with_repr("Failed to convert float to JSON number: ", o);
        return std::nullopt;
    }
    return json(d);
}

// Any other kind of value: its str() form. The warning names only the type, since the value may
// be a credential.
std::optional<json> json_from_other(PyObject* o) {
    // The type name is read through the __name__ attribute, and a failure there aborts the
    // conversion instead of logging an incomplete warning.
    PyRef name =
        PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
    if (!name) {
        return std::nullopt;
    }
    PyRef name_str = PyRef::steal(PyObject_Str(name.get()));
    auto name_text = name_str ? utf8_of_str(name_str.get()) : std::nullopt;
    if (!name_text) {
        return std::nullopt;
    }
    VQ_WARN(kUtilsTarget,
            "py_any_to_json_value: Unhandled Python type '{}', falling back to string conversion",
            *name_text);
    PyRef s = PyRef::steal(PyObject_Str(o));
    if (!s) {
        return std::nullopt;
    }
    auto text = utf8_of_str(s.get());
    if (!text) {
        return std::nullopt;
    }
    return json(std::move(*text));
}

// The list is created at its final length, and each slot is then filled in order by
// PyList_SetItem.
PyObject* py_from_json_array(const json& value) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
    if (!list) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (const auto& item : value) {
        PyObject* converted = json_to_py(item);
        if (converted == nullptr) {
            return nullptr;
        }
        PyList_SetItem(list.get(), i++, converted);  // steals
    }
    return list.release();
}

// Keys are decoded from the JSON object's UTF-8 strings, so a key that is not valid UTF-8 makes
// the whole conversion fail.
PyObject* py_from_json_object(const json& value) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (const auto& [key, item] : value.items()) {
        PyRef k = PyRef::steal(
            PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        PyRef v = PyRef::steal(json_to_py(item));
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

}  // namespace

// Every nested call passes through the depth guard, so self-containing dicts and lists end in
// RecursionError. The bool test comes before PyLong_Check because bool is an int subclass;
// otherwise True would become 1. Tuples, sets and bytes reach the str() fallback.
std::optional<json> py_any_to_json_value(PyObject* o) {
    JsonDepthGuard depth;
    if (!depth.entered()) {
        return std::nullopt;
    }
    if (PyDict_Check(o)) {
        return json_from_dict(o);
    }
    if (PyList_Check(o)) {
        return json_from_list(o);
    }
    if (PyUnicode_Check(o)) {
        auto text = utf8_of_str(o);
        return text ? std::optional<json>(json(std::move(*text))) : std::nullopt;
    }
    if (o == Py_True || o == Py_False) {
        return json(o == Py_True);
    }
    if (PyLong_Check(o)) {
        return json_from_int(o);
    }
    if (PyFloat_Check(o)) {
        return json_from_float(o);
    }
    if (o == Py_None) {
        return json(nullptr);
    }
    return json_from_other(o);
}

// Null or any non-dict (dict subclasses pass) is refused before conversion. The converted value is
// therefore an object, whose items are then copied into a std::map.
std::optional<std::map<std::string, json>> settings_from_py_dict(PyObject* o) {
    if (o == nullptr || !PyDict_Check(o)) {
        PyErr_SetString(PyExc_RuntimeError, "Settings parameter must be a dictionary.");
        return std::nullopt;
    }
    auto converted = py_any_to_json_value(o);
    if (!converted) {
        return std::nullopt;
    }
    std::map<std::string, json> settings;
    for (auto& [key, value] : converted->items()) {
        settings.emplace(key, std::move(value));
    }
    return settings;
}

// The function takes its own depth guard, so deeply nested JSON is bounded the same way as the
// other direction. "Discarded" values map to None and binary values to bytes.
PyObject* json_to_py(const json& value) {
    JsonDepthGuard depth;
    if (!depth.entered()) {
        return nullptr;
    }
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            Py_INCREF(Py_None);
            return Py_None;
        case json::value_t::boolean:
            return PyBool_FromLong(value.get<bool>() ? 1 : 0);
        case json::value_t::number_integer:
            // Signed and unsigned integers keep their full range, so uint64 values above int64
            // survive the round trip.
            return PyLong_FromLongLong(value.get<int64_t>());
        case json::value_t::number_unsigned:
            return PyLong_FromUnsignedLongLong(value.get<uint64_t>());
        case json::value_t::number_float:
            return PyFloat_FromDouble(value.get<double>());
        case json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
        }
        case json::value_t::binary: {
            const auto& b = value.get_binary();
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                             static_cast<Py_ssize_t>(b.size()));
        }
        case json::value_t::array:
            return py_from_json_array(value);
        case json::value_t::object:
            return py_from_json_object(value);
    }
    return nullptr;
}

}  // namespace velmora_qor_webrtc::python
