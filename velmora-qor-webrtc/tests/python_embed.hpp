#pragma once
// An interpreter inside the test process, for the tasks that call into Python: started once per
// process (ctest runs each test in its own), its lock held by the test thread, which releases it
// while it waits so the runtime's Python-call threads can deliver.
#include <Python.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "velmora-qor-webrtc/src/python/gil.hpp"
#include "velmora-qor-webrtc/src/python/utils.hpp"

namespace py_test {

using velmora_qor_webrtc::python::GilHeldMark;
using velmora_qor_webrtc::python::GilReleased;
using velmora_qor_webrtc::python::PyRef;

class Interpreter : public ::testing::Environment {
  public:
    void SetUp() override {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
            // Never finalised: Python-call threads may still be parked on the lock at exit.
            static GilHeldMark* held = new GilHeldMark();
            (void)held;
        }
    }
};

inline const ::testing::Environment* const kInterpreter =
    ::testing::AddGlobalTestEnvironment(new Interpreter());

inline PyObject* globals() {
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    return PyModule_GetDict(main);                    // borrowed
}

// Runs statements in __main__; a Python exception fails the test with its text.
inline void exec(const std::string& code) {
    PyRef r = PyRef::steal(PyRun_String(code.c_str(), Py_file_input, globals(), globals()));
    if (!r) {
        ADD_FAILURE() << velmora_qor_webrtc::python::take_error_text() << "\nin:\n" << code;
    }
}

inline PyRef eval(const std::string& expr) {
    PyRef r = PyRef::steal(PyRun_String(expr.c_str(), Py_eval_input, globals(), globals()));
    if (!r) {
        ADD_FAILURE() << velmora_qor_webrtc::python::take_error_text() << "\nin: " << expr;
    }
    return r;
}

inline std::string eval_text(const std::string& expr) {
    PyRef r = eval("repr(" + expr + ")");
    if (!r) {
        return "";
    }
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(r.get(), &size);
    return s ? std::string(s, static_cast<size_t>(size)) : std::string();
}

inline long eval_long(const std::string& expr) {
    PyRef r = eval(expr);
    return r ? PyLong_AsLong(r.get()) : -1;
}

// A global of __main__ as a new reference.
inline PyRef global(const char* name) {
    return PyRef::borrow(PyDict_GetItemString(globals(), name));
}

// Lets other threads take the lock for `d`.
inline void pause_released(std::chrono::milliseconds d) {
    GilReleased released;
    std::this_thread::sleep_for(d);
}

// Polls a Python expression, releasing the lock between polls, until it is true or `limit`
// passes.
inline bool wait_for_python(const std::string& expr,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        PyRef r = eval("bool(" + expr + ")");
        if (r && r.get() == Py_True) {
            return true;
        }
        if (!r || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        pause_released(std::chrono::milliseconds(2));
    }
}

}  // namespace py_test
