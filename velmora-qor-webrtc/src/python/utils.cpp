/*
 * Python C-API helpers shared by the registry bindings: binding positional and keyword arguments
 * with the interpreter's own error wording, converting str, bool and bounded integers, reading and
 * annotating exceptions, building heap types, and the guarded boundary for each entry point. Each
 * conversion reports failure as an empty result or false, with a Python exception set and, where a
 * parameter is named, a note naming it. guarded turns any C++ exception thrown inside an entry
 * point into a Python exception, so none reaches the interpreter.
 */
#include "velmora-qor-webrtc/src/python/utils.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "platform/async/runtime.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"

namespace velmora_qor_webrtc::python {

namespace {

// Never fails: any error is cleared and "<unprintable>" is returned, so it can be used while an
// error message is being built without leaving a second exception set.
std::string str_of(PyObject* o) {
    PyRef s = PyRef::steal(PyObject_Str(o));
    if (!s) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (c == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(c, static_cast<size_t>(n));
}

}  // namespace

// Reads the type's __name__ and falls back to "object" if that lookup fails, clearing the error.
std::string python_type_name(PyObject* o) {
    PyRef name =
        PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    return str_of(name.get());
}

namespace {

// The note attaches to the exception set on the line before, so this order is required.
void raise_with_note(PyObject* type, const std::string& message, std::string_view param) {
    PyErr_SetString(type, message.c_str());
    add_processing_note(param);
}

// The interpreter's own list form: 'a', then 'a' and 'b', then 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // A comma appears only with three or more names: ["a","b"] gives 'a' and 'b', while
            // ["a","b","c"] gives 'a', 'b', and 'c'.
            out += names.size() > 2 ? "," : "";
            out += (i + 1 == names.size()) ? " and " : " ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace

// None gets its own wording, "'None' is not an instance of 'str'", instead of naming its type.
void raise_not_instance(PyObject* o, const char* wanted, std::string_view param) {
    std::string msg = o == Py_None ? fmt::format("'None' is not an instance of '{}'", wanted)
                                   : fmt::format("'{}' object is not an instance of '{}'",
                                                 python_type_name(o), wanted);
    raise_with_note(PyExc_TypeError, msg, param);
}

// PyNumber_Index accepts int and objects with __index__ and rejects float with TypeError; the
// overflow flag covers values beyond long long. For to_u16, 70000 exceeds hi 65535 and raises "too
// large", and -1 is below lo 0 and raises "too small".
std::optional<long long> to_bounded_integer(PyObject* o, long long lo, long long hi,
                                            std::string_view param) {
    PyRef index = PyRef::steal(PyNumber_Index(o));
    if (!index) {
        add_processing_note(param);
        return std::nullopt;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is a valid value, so only a pending error marks a failure.
    if (v == -1 && PyErr_Occurred()) {
        add_processing_note(param);
        return std::nullopt;
    }
    if (overflow < 0 || (overflow == 0 && v < lo)) {
        raise_with_note(PyExc_OverflowError, "number too small to fit in target type", param);
        return std::nullopt;
    }
    if (overflow > 0 || v > hi) {
        raise_with_note(PyExc_OverflowError, "number too large to fit in target type", param);
        return std::nullopt;
    }
    return v;
}

// Removes the current exception and returns "TypeName: message"; with none pending it returns
// "unknown error", and no exception is left set afterwards in either case.
std::string take_error_text() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
    if (!v) {
        return t ? python_type_name(t.get()) : "unknown error";
    }
    return fmt::format("{}: {}", python_type_name(v.get()), str_of(v.get()));
}

// Adds "while processing 'param'" to the pending exception through add_note, which exists from
// Python 3.11; without it, or if add_note itself fails, the original exception is restored
// unchanged.
void add_processing_note(std::string_view param) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
        std::string note = fmt::format("while processing '{}'", param);
        PyRef r = PyRef::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
        if (!r) {
            PyErr_Clear();
        }
    }
    // Attaching the traceback to the normalized value keeps it when the exception is restored.
    if (tb != nullptr) {
        PyException_SetTraceback(value, tb);
    }
    PyErr_Restore(type, value, tb);
}

// Fills one borrowed slot per parameter, positionals first and then keywords, with null for
// anything left out; for tube_id, sdp and an optional is_answer, four positionals give "takes from
// 2 to 3 positional arguments but 4 were given".
bool bind_arguments(std::string_view qualname, PyObject* args, PyObject* kwargs,
                    std::span<const Param> params, std::vector<PyObject*>& out) {
    out.assign(params.size(), nullptr);
    const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    const size_t total = params.size();
    size_t required = 0;
    for (const auto& p : params) {
        required += p.has_default ? 0 : 1;
    }
    if (static_cast<size_t>(given) > total) {
        std::string msg =
            required == total
                ? fmt::format("{} takes {} positional arguments but {} {} given", qualname, total,
                              given, given == 1 ? "was" : "were")
                : fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                              qualname, required, total, given, given == 1 ? "was" : "were");
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) {
        out[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
    }
    if (kwargs != nullptr) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            std::string k = str_of(key);
            size_t idx = total;
            for (size_t i = 0; i < total; ++i) {
                if (k == params[i].name) {
                    idx = i;
                    break;
                }
            }
            if (idx == total) {
                PyErr_SetString(
                    PyExc_TypeError,
                    fmt::format("{} got an unexpected keyword argument '{}'", qualname, k).c_str());
                return false;
            }
            // A keyword naming a slot already filled, by position or by an earlier keyword, is
            // rejected.
            if (out[idx] != nullptr) {
                PyErr_SetString(
                    PyExc_TypeError,
                    fmt::format("{} got multiple values for argument '{}'", qualname, k).c_str());
                return false;
            }
            out[idx] = value;
        }
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < total; ++i) {
        if (out[i] == nullptr && !params[i].has_default) {
            missing.emplace_back(params[i].name);
        }
    }
    if (!missing.empty()) {
        // Every missing parameter is called positional; missing tube_id and sdp give "missing 2
        // required positional arguments: 'tube_id' and 'sdp'".
        std::string msg =
            fmt::format("{} missing {} required {} {}: ", qualname, missing.size(), "positional",
                        missing.size() == 1 ? "argument" : "arguments") +
            quoted_list(missing);
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        return false;
    }
    return true;
}

// str and its subclasses pass; a lone surrogate makes the UTF-8 conversion fail, and that error
// gets the parameter note.
std::optional<std::string> to_text(PyObject* o, std::string_view param) {
    if (!PyUnicode_Check(o)) {
        raise_not_instance(o, "str", param);
        return std::nullopt;
    }
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(o, &n);
    if (c == nullptr) {
        add_processing_note(param);
        return std::nullopt;
    }
    return std::string(c, static_cast<size_t>(n));
}

// True and False are matched by identity first; None yields an empty name so it falls through to
// the TypeError, and an int such as 1 is rejected too.
std::optional<bool> to_flag(PyObject* o, std::string_view param) {
    if (o == Py_True) {
        return true;
    }
    if (o == Py_False) {
        return false;
    }
    // NumPy's boolean scalars count as booleans too.
    std::string name = o == Py_None ? "" : python_type_name(o);
    if (name == "bool_" || name == "bool") {
        int v = PyObject_IsTrue(o);
        if (v >= 0) {
            return v == 1;
        }
        PyErr_Clear();
    }
    raise_not_instance(o, "bool", param);
    return std::nullopt;
}

std::optional<int32_t> to_i32(PyObject* o, std::string_view param) {
    auto v = to_bounded_integer(o, std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max(), param);
    return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
}

std::optional<uint16_t> to_u16(PyObject* o, std::string_view param) {
    auto v = to_bounded_integer(o, 0, 65535, param);
    return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
}

std::optional<uint32_t> to_u32(PyObject* o, std::string_view param) {
    auto v = to_bounded_integer(o, 0, 4294967295LL, param);
    return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
}

// Builds a heap type with DeprecationWarning ignored inside catch_warnings; any error pending from
// PyType_FromSpec is set aside while __exit__ runs and then restored, and if __exit__ itself
// fails, that failure is what the caller sees.
PyObject* type_from_bare_spec(PyType_Spec* spec) {
    PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
    PyRef silenced =
        warnings ? PyRef::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr))
                 : PyRef();
    PyRef entered = silenced
                        ? PyRef::steal(PyObject_CallMethod(silenced.get(), "__enter__", nullptr))
                        : PyRef();
    if (!entered) {
        return nullptr;
    }
    PyRef filtered = PyRef::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO",
                                                      "ignore", PyExc_DeprecationWarning));
    PyRef type = filtered ? PyRef::steal(PyType_FromSpec(spec)) : PyRef();
    PyObject *exc_type = nullptr, *exc = nullptr, *exc_tb = nullptr;
    PyErr_Fetch(&exc_type, &exc, &exc_tb);
    PyRef exited = PyRef::steal(
        PyObject_CallMethod(silenced.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (!exited) {
        Py_XDECREF(exc_type);
        Py_XDECREF(exc);
        Py_XDECREF(exc_tb);
        return nullptr;
    }
    PyErr_Restore(exc_type, exc, exc_tb);
    if (!type) {
        return nullptr;
    }
    PyRef module_name = PyRef::steal(PyUnicode_FromString("velmora_qor_webrtc"));
    if (!module_name || PyObject_SetAttrString(type.get(), "__module__", module_name.get()) < 0) {
        return nullptr;
    }
    return type.release();
}

// The type is read before the instance is freed, because self is invalid afterwards; the decref
// drops the reference each instance of a heap type holds on its type.
void free_heap_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// The exception type is made once and cached in a static; if making it fails, that error stays set
// and nothing more is raised. It derives from BaseException, so an `except Exception` clause does
// not catch it.
void raise_panic(std::string_view message) {
    static PyObject* panic_type = nullptr;
    if (panic_type == nullptr) {
        panic_type = PyErr_NewExceptionWithDoc(
            "velmora_qor_webrtc.PanicException",
            "Raised when native code called from Python panics.\n\nLike SystemExit, it derives "
            "from BaseException, so it typically propagates all the way up and ends the "
            "interpreter.",
            PyExc_BaseException, nullptr);
        if (panic_type == nullptr) {
            return;
        }
    }
    // An empty message gets a default text, so the exception always says something.
    std::string text = message.empty() ? "native code panicked" : std::string(message);
    PyErr_SetString(panic_type, text.c_str());
}

namespace {

// A second failure while the first is turned into an exception leaves no sound way back into
// the interpreter.
void raise_panic_at_boundary(std::string_view message) noexcept {
    try {
        raise_panic(message);
    } catch (...) {
        std::fputs("uncaught panic at ffi boundary\n", stderr);
        std::abort();
    }
}

}  // namespace

// Null from the body passes through with its own exception; BlockingInRuntime becomes a
// RuntimeError, any other std::exception a panic carrying its what() text, and anything else a
// panic with the default text, each returning null.
PyObject* guarded(const std::function<PyObject*()>& body) {
    GilHeldMark held;
    try {
        return body();
    } catch (const platform::async::BlockingInRuntime& e) {
        // Blocking on a thread that drives the runtime is a usage error, not a crash.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        raise_panic_at_boundary(e.what());
    } catch (...) {
        raise_panic_at_boundary("");
    }
    return nullptr;
}

}  // namespace velmora_qor_webrtc::python
