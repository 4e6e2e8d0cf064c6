/*
 * Declares the PyTubeRegistry clean-up and runtime-shutdown entry points with their doc texts. The
 * two explicit clean-ups mark the object as cleaned up, which turns a later __del__ into a no-op.
 * do_force_cleanup runs the forced close of every tube whatever that mark says.
 */
#pragma once
// The PyTubeRegistry methods that end every tube, or the listed ones, and the runtime itself:
// cleanup_all, cleanup_tubes, __del__, do_force_cleanup and shutdown_runtime.
#include <Python.h>

namespace velmora_qor_webrtc::python {

PyObject* registry_cleanup_all(PyObject* self, PyObject* unused);
PyObject* registry_cleanup_tubes(PyObject* self, PyObject* args, PyObject* kwargs);
// Bound as an ordinary method named __del__. It closes tubes only when neither explicit clean-up
// ran on this object.
PyObject* registry_del(PyObject* self, PyObject* unused);
PyObject* registry_do_force_cleanup(PyObject* self, PyObject* unused);
PyObject* registry_shutdown_runtime(PyObject* self, PyObject* unused);

// In each doc text, the part before "--" and the blank line is the text signature the interpreter
// reads.
inline constexpr const char* kCleanupAllDoc =
    "cleanup_all($self)\n--\n\nClean up all tubes and resources in the registry";
inline constexpr const char* kCleanupTubesDoc =
    "cleanup_tubes($self, tube_ids)\n--\n\nClean up specific tubes by ID";
inline constexpr const char* kDelDoc =
    "__del__($self)\n--\n\nPython destructor - safety net cleanup";
inline constexpr const char* kDoForceCleanupDoc =
    "do_force_cleanup($self)\n--\n\n"
    "Internal Force cleanup for __del__ - more permissive error handling";
inline constexpr const char* kShutdownRuntimeDoc =
    "shutdown_runtime($self)\n--\n\n"
    "Shutdown the runtime - useful for clean process termination.\n\n"
    "The interpreter lock is released around the synchronous shutdown: worker tasks that emit "
    "log records forward them into Python's logging, which needs the lock, and they must be "
    "able to finish for the shutdown's join to end. On free-threaded Python builds releasing "
    "the lock is nearly a no-op.";

}  // namespace velmora_qor_webrtc::python
