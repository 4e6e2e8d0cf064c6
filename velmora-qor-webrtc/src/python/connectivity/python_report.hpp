#pragma once
// A results dictionary from Python, read for the text report: every entry that is missing or of
// another type than the report expects takes its fallback; only a results object that is no
// dictionary with str keys is refused.
#include <Python.h>

#include <optional>

#include "velmora-qor-webrtc/src/python/connectivity/text_report.hpp"

namespace velmora_qor_webrtc::python::connectivity {

// None with TypeError set when `results` is no dict or has a key that is no str.
std::optional<ReportView> read_report_view(PyObject* results);

}  // namespace velmora_qor_webrtc::python::connectivity
