/*
 * Turns the results dictionary passed in from Python into a ReportView for the text report.
 * read_report_view first checks that results is a dict whose keys are all str, and raises
 * TypeError if not. It then copies the top level, and each nested dict, into a PyMap of held
 * references. Every field is read through a small reader that returns no value when the entry is
 * missing or has the wrong type, and the view then supplies a fallback. Step blocks are read in
 * kStepKeys order, and a step whose entry is missing or is no dict is left out of the list.
 */
#include "velmora-qor-webrtc/src/python/connectivity/python_report.hpp"

#include <map>
#include <string>

#include "velmora-qor-webrtc/src/python/connectivity/summary.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python::connectivity {

namespace {

// Values by key, each held: reading one may run Python code (`__index__`, `__len__`,
// `__getitem__`) that changes the dictionary it came from and would free a borrowed value.
using PyMap = std::map<std::string, PyRef>;

// Any str, subclasses included, passes the check. Text that cannot be encoded as UTF-8, such as a
// lone surrogate, clears the Python error and counts as absent. The explicit size keeps embedded
// NUL characters in the copy.
std::optional<std::string> read_text(PyObject* o) {
    if (o == nullptr || !PyUnicode_Check(o)) {
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(utf8, static_cast<size_t>(size));
}

// Only True or False is accepted; the integer 1 is no bool and so reads as absent.
std::optional<bool> read_bool(PyObject* o) {
    if (o == nullptr || !PyBool_Check(o)) {
        return std::nullopt;
    }
    return o == Py_True;
}

// Anything with __index__ is accepted, so True reads as 1. A negative value, or one above 2**64-1,
// makes the conversion fail: -5 gives no value. The -1 test together with PyErr_Occurred tells a
// real 2**64-1 apart from an error.
std::optional<uint64_t> read_unsigned(PyObject* o) {
    if (o == nullptr || !PyIndex_Check(o)) {
        return std::nullopt;
    }
    PyObject* index = PyNumber_Index(o);
    if (index == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<uint64_t>(v);
}

// None when `o` is no dict or one of its keys is no str.
std::optional<PyMap> read_dict(PyObject* o) {
    if (o == nullptr || !PyDict_Check(o)) {
        return std::nullopt;
    }
    PyMap out;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
        auto text = read_text(key);
        if (!text) {
            return std::nullopt;
        }
        out[*text] = PyRef::borrow(value);
    }
    return out;
}

std::optional<std::vector<std::string>> read_text_list(PyObject* o) {
    // A str is itself a sequence of characters, so it is refused here rather than read as a list
    // of one-letter strings. Any item that is no str discards the whole list, so ['a', 1] gives no
    // value.
    if (o == nullptr || PyUnicode_Check(o) || !PySequence_Check(o)) {
        return std::nullopt;
    }
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(o, i);
        if (item == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        auto text = read_text(item);
        Py_DECREF(item);
        if (!text) {
            return std::nullopt;
        }
        out.push_back(std::move(*text));
    }
    return out;
}

// A missing key yields nullptr, which every reader above treats as absent.
PyObject* entry(const PyMap& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.get();
}

// Only str and bool values become lines, bools as true or false; numbers, lists and other values
// are dropped. Lines come out sorted by key, which is the map's order.
std::vector<std::pair<std::string, std::string>> settings_lines(const PyMap& settings) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& [key, value] : settings) {
        if (auto text = read_text(value.get())) {
            lines.emplace_back(key, std::move(*text));
        } else if (auto flag = read_bool(value.get())) {
            lines.emplace_back(key, *flag ? "true" : "false");
        }
    }
    return lines;
}

// A block missing success reads as failed, and a missing message reads as 'No message'.
TestBlockView test_block(const PyMap& record) {
    TestBlockView block;
    block.success = read_bool(entry(record, "success")).value_or(false);
    block.duration_ms = read_unsigned(entry(record, "duration_ms")).value_or(0);
    block.message = read_text(entry(record, "message")).value_or("No message");
    block.error = read_text(entry(record, "error"));
    return block;
}

VerdictView verdict(const PyMap& overall) {
    VerdictView v;
    v.success = read_bool(entry(overall, "success")).value_or(false);
    v.total_duration_ms = read_unsigned(entry(overall, "total_duration_ms")).value_or(0);
    v.tests_run = read_unsigned(entry(overall, "tests_run")).value_or(0);
    // has_entries is true for any non-empty overall dict, even when none of its values had the
    // expected type.
    v.has_entries = !overall.empty();
    v.failed_tests = read_text_list(entry(overall, "failed_tests"));
    return v;
}

}  // namespace

std::optional<ReportView> read_report_view(PyObject* results) {
    if (!PyDict_Check(results)) {
        raise_not_instance(results, "dict", "results");
        return std::nullopt;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Every key is checked here so that the TypeError names the first key that is no str;
    // read_dict below would only report that the dict was unreadable.
    while (PyDict_Next(results, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            raise_not_instance(key, "str", "results");
            return std::nullopt;
        }
    }
    auto top = read_dict(results);
    if (!top) {
        // A key whose text cannot be read as UTF-8 (a lone surrogate).
        PyErr_SetString(PyExc_TypeError, "results: a key is not valid UTF-8 text");
        add_processing_note("results");
        return std::nullopt;
    }
    ReportView view;
    view.server = read_text(entry(*top, "server")).value_or("unknown");
    view.test_started_at = read_text(entry(*top, "test_started_at")).value_or("unknown");
    // A missing or unreadable timeout_seconds shows as 30.
    view.timeout_seconds = read_unsigned(entry(*top, "timeout_seconds")).value_or(30);
    if (auto settings = read_dict(entry(*top, "settings"))) {
        view.settings = settings_lines(*settings);
    }
    for (const char* key : kStepKeys) {
        if (auto record = read_dict(entry(*top, key))) {
            view.tests.emplace_back(key, test_block(*record));
        }
    }
    if (auto overall = read_dict(entry(*top, "overall_result"))) {
        view.verdict = verdict(*overall);
    }
    view.recommendations = read_text_list(entry(*top, "recommendations"));
    view.suggested_cli_tests = read_text_list(entry(*top, "suggested_cli_tests"));
    return view;
}

}  // namespace velmora_qor_webrtc::python::connectivity
