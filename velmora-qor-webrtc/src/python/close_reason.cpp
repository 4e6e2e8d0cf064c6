/*
 * Exposes connection close reasons to Python as a heap class whose instances each carry a one-byte
 * code, one instance per named reason, stored as class attributes. The first call to
 * close_reason_type or close_reason_for_code builds the class and its instances and stores them in
 * globals for the life of the process. Instances give a repr, int(), value() and a static
 * from_code that returns the shared instance for a code. Calling the class itself raises
 * TypeError.
 */
#include "velmora-qor-webrtc/src/python/close_reason.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "velmora-qor-webrtc/src/models.hpp"
#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace velmora_qor_webrtc::python {

namespace {

struct CloseReasonObject {
    PyObject_HEAD uint8_t code;
};

using NamedReason = CloseConnectionReason;

// The reasons Python may name, in the order the class defines them. Codes 21 to 23 are accepted
// by the close methods but have no name here.
constexpr std::array<NamedReason, 20> kNamedReasons{
    NamedReason::Normal,
    NamedReason::Error,
    NamedReason::Timeout,
    NamedReason::ServerRefuse,
    NamedReason::Client,
    NamedReason::Unknown,
    NamedReason::InvalidInstruction,
    NamedReason::GuacdRefuse,
    NamedReason::ConnectionLost,
    NamedReason::ConnectionFailed,
    NamedReason::TunnelClosed,
    NamedReason::AdminClosed,
    NamedReason::ErrorRecording,
    NamedReason::GuacdError,
    NamedReason::AIClosed,
    NamedReason::AddressResolutionFailed,
    NamedReason::DecryptionFailed,
    NamedReason::ConfigurationError,
    NamedReason::ProtocolError,
    NamedReason::UpstreamClosed,
};

// g_reasons is indexed by code, so it is one slot longer than the highest named code.
constexpr uint16_t kHighestNamedCode = 20;

// Published together once the class and every instance exist; never released, since the class
// outlives every module object of the process.
PyObject* g_reason_type = nullptr;
std::array<PyObject*, kHighestNamedCode + 1> g_reasons{};

// Valid only for instances of this class, which is all the slots below receive as self.
uint8_t reason_code_of(PyObject* self) {
    return reinterpret_cast<CloseReasonObject*>(self)->code;
}

PyObject* reason_repr(PyObject* self) {
    return guarded([self]() -> PyObject* {
        // The reason name comes from the code's mapping, so the repr reads
        // "PyCloseConnectionReason.<name>".
        auto name = to_string(close_reason_from_code(reason_code_of(self)));
        std::string text = fmt::format("PyCloseConnectionReason.{}", name);
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyObject* reason_int(PyObject* self) {
    // int(reason) and reason.value() give the same number.
    return PyLong_FromLong(reason_code_of(self));
}

PyObject* reason_value(PyObject* self, PyObject*) {
    return PyLong_FromLong(reason_code_of(self));
}

PyObject* reason_from_code(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{{{"code", false}}};
        std::vector<PyObject*> a;
        if (!bind_arguments("PyCloseConnectionReason.from_code()", args, kwargs, kParams, a)) {
            return nullptr;
        }
        // A failed conversion returns nullptr with the conversion's error left pending.
        auto code = to_u16(a[0], "code");
        if (!code) {
            return nullptr;
        }
        // Returns the shared instance, so repeated calls with the same code give the same object.
        return close_reason_for_code(*code);
    });
}

// The class has no constructor: instances exist only as its attributes.
PyObject* reason_refuse_new(PyTypeObject*, PyObject*, PyObject*) {
    // Installed as the type's new slot, so calling the class raises instead of building an
    // instance.
    PyErr_SetString(PyExc_TypeError,
                    "cannot create 'velmora_qor_webrtc.PyCloseConnectionReason' instances");
    return nullptr;
}

// from_code takes keywords and so has three parameters; it is cast through a plain function
// pointer to fit PyCFunction, and METH_STATIC means it receives no self.
PyMethodDef kReasonMethods[] = {
    {"value", reason_value, METH_NOARGS, "value($self)\n--\n\nGet the numeric value of the reason"},
    {"from_code", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reason_from_code)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_code(code)\n--\n\nCreate from a numeric code"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kReasonDoc =
    "Python-accessible enum for CloseConnectionReason\n\n"
    "This enum represents the various reasons why a connection might be closed.\n"
    "It can be used when calling close_connection() or close_tube() methods.\n\n"
    "Example:\n"
    "    reason = PyCloseConnectionReason.Normal\n"
    "    registry.close_connection(\"connection_id\", reason.value())";

// nb_int is what makes int(reason) work.
PyType_Slot kReasonSlots[] = {
    {Py_tp_doc, const_cast<char*>(kReasonDoc)},
    {Py_tp_new, reinterpret_cast<void*>(reason_refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(free_heap_instance)},
    {Py_tp_repr, reinterpret_cast<void*>(reason_repr)},
    {Py_nb_int, reinterpret_cast<void*>(reason_int)},
    {Py_tp_methods, kReasonMethods},
    {0, nullptr},
};

PyType_Spec kReasonSpec = {
    "PyCloseConnectionReason", sizeof(CloseReasonObject), 0, Py_TPFLAGS_DEFAULT, kReasonSlots,
};

PyObject* new_reason_instance(PyObject* type, uint8_t code) {
    auto alloc = reinterpret_cast<allocfunc>(
        PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    // Allocates through the type's own alloc slot with no extra items; the code is set only when
    // allocation succeeded, and a null result is passed back as is.
    PyObject* o = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (o != nullptr) {
        reinterpret_cast<CloseReasonObject*>(o)->code = code;
    }
    return o;
}

// The pending exception becomes the cause of a RuntimeError naming the attribute.
void raise_reason_attribute_error(const std::string& attribute) {
    PyObject *type = nullptr, *cause = nullptr, *tb = nullptr;
    // Takes the pending error and normalizes it so `cause` is an exception instance before its
    // traceback is attached.
    PyErr_Fetch(&type, &cause, &tb);
    PyErr_NormalizeException(&type, &cause, &tb);
    if (cause != nullptr && tb != nullptr) {
        PyException_SetTraceback(cause, tb);
    }
    // The type and traceback references are no longer needed; `cause` is kept for chaining.
    Py_XDECREF(type);
    Py_XDECREF(tb);
    std::string message =
        fmt::format("An error occurred while initializing `PyCloseConnectionReason.{}`", attribute);
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    // With no pending error, a plain RuntimeError is left raised.
    if (cause == nullptr) {
        return;
    }
    PyObject *outer_type = nullptr, *outer = nullptr, *outer_tb = nullptr;
    // The RuntimeError is fetched and normalized so its instance can take the cause, then raised
    // again.
    PyErr_Fetch(&outer_type, &outer, &outer_tb);
    PyErr_NormalizeException(&outer_type, &outer, &outer_tb);
    PyException_SetCause(outer, cause);  // takes the reference
    PyErr_Restore(outer_type, outer, outer_tb);
}

// Builds the class with all twenty instances as its attributes, and publishes them only when
// every step succeeded. Creation runs under the interpreter lock; should another thread have
// published meanwhile (the lock can change hands inside the interpreter's allocator), its class
// stays the one and this one is dropped.
bool publish_reason_class() {
    PyRef type = PyRef::steal(type_from_bare_spec(&kReasonSpec));
    if (!type) {
        return false;
    }
    std::array<PyRef, kHighestNamedCode + 1> made;
    for (NamedReason reason : kNamedReasons) {
        const auto code = static_cast<uint8_t>(to_code(reason));
        made[code] = PyRef::steal(new_reason_instance(type.get(), code));
        std::string name(to_string(reason));
        // On a failure return nothing is published and g_reason_type stays null, so the next call
        // builds the class again.
        if (!made[code] || PyObject_SetAttrString(type.get(), name.c_str(), made[code].get()) < 0) {
            raise_reason_attribute_error(name);
            return false;
        }
    }
    // Another thread has published already; its class is returned to callers and this build is
    // released on return.
    if (g_reason_type != nullptr) {
        return true;
    }
    // The references move into the globals and are never given back.
    g_reason_type = type.release();
    for (size_t code = 0; code < made.size(); ++code) {
        g_reasons[code] = made[code].release();
    }
    return true;
}

}  // namespace

PyObject* close_reason_type() {
    // On failure the Python error set during the build is left pending for the caller.
    if (g_reason_type == nullptr && !publish_reason_class()) {
        return nullptr;
    }
    // The caller receives a new reference.
    Py_INCREF(g_reason_type);
    return g_reason_type;
}

PyObject* close_reason_for_code(uint16_t code) {
    if (g_reason_type == nullptr && !publish_reason_class()) {
        return nullptr;
    }
    // Codes above 20 are mapped to code 6 first, so 300 returns the same instance as 6.
    const auto reason = close_reason_from_code(code > kHighestNamedCode ? 6 : code);
    PyObject* instance = g_reasons[to_code(reason)];
    // Each call hands out a new reference to the shared instance.
    Py_INCREF(instance);
    return instance;
}

}  // namespace velmora_qor_webrtc::python
