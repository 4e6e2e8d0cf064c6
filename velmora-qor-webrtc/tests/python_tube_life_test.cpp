// The registry's life-cycle methods driven by Python code inside this process, so that the
// sanitizer build runs the bindings too: two tubes joined through their signal callbacks carry a
// TCP connection to a loopback echo server, a callback's blocking call is refused while its
// close works, and both tubes leave the registry.
#include <string>

#include <gtest/gtest.h>

#include "test-support/child_process.hpp"
#include "test-support/loopback.hpp"
#include "velmora-qor-webrtc/src/python/close_reason.hpp"
#include "velmora-qor-webrtc/src/python/tube_registry_binding.hpp"
#include "velmora-qor-webrtc/src/tube_registry.hpp"
#include "velmora-qor-webrtc/tests/python_embed.hpp"

namespace velmora_qor_webrtc {
namespace {

using py_test::exec;
using py_test::PyRef;

// The pytest helpers, given the classes of this process in place of the built module.
void install_tube_life_support() {
    PyRef registry_type = PyRef::steal(python::tube_registry_type());
    PyRef reason_type = PyRef::steal(python::close_reason_type());
    ASSERT_TRUE(registry_type && reason_type);
    PyDict_SetItemString(py_test::globals(), "_registry_type", registry_type.get());
    PyDict_SetItemString(py_test::globals(), "_reason_type", reason_type.get());
    const std::string support =
        (test_support::source_root() / "velmora-qor-webrtc/tests/python").string();
    exec(
        "import sys, types\n"
        "_module = types.ModuleType('velmora_qor_webrtc')\n"
        "_module.PyTubeRegistry = _registry_type\n"
        "_module.PyCloseConnectionReason = _reason_type\n"
        "sys.modules['velmora_qor_webrtc'] = _module\n"
        "sys.path.insert(0, '" +
        support + "')\n");
}

TEST(PythonTubeLife, TubesJoinedFromPythonForwardTcpAndCloseFromACallback) {
    REQUIRE_LOOPBACK_ONLY();
    install_tube_life_support();
    exec(R"(
import threading
from tube_life_support import EchoServer, TubePair, echo_through, is_registered, pattern

registry = _registry_type()
echo = EchoServer()
seen = {}
released, done = threading.Event(), threading.Event()

def on_server_signal(signal):
    if (signal["kind"], signal["data"]) != ("connection_state_changed", "connected"):
        return
    released.wait(30)
    try:
        registry.create_offer(signal["tube_id"])
    except RuntimeError as e:
        seen["refusal"] = str(e)
    seen["close"] = registry.close_tube(signal["tube_id"], 1)
    done.set()

pair = TubePair(registry, echo.port, True, on_server_signal=on_server_signal)
assert pair.wait_connected()
body = pattern(300_000, 9)
assert echo_through(pair.listening, body) == body
released.set()
assert done.wait(20)
assert pair.wait_gone()
assert seen["refusal"].startswith("Cannot start a runtime from within a runtime."), seen
assert seen["close"] is None, seen
echo.close()
)");
    EXPECT_TRUE(TubeRegistry::instance().all_tube_ids().empty());
}

}  // namespace
}  // namespace velmora_qor_webrtc
