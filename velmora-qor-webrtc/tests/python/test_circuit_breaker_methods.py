"""A tube's ICE-restart breaker from Python: the errors for unknown tubes, bad arguments and tubes
without a peer connection, and the statistics and health of a real tube's breaker before and
after it opens."""

import json

import pytest

import velmora_qor_webrtc_probe as probe

METHODS = ["get_tube_circuit_breaker_stats", "get_tube_circuit_breaker_health"]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "args, kwargs, error, message, notes",
    [
        (("no-such-tube",), {}, RuntimeError, "Tube not found: no-such-tube", []),
        ((), {"tube_id": "No-Such-Tube"}, RuntimeError, "Tube not found: No-Such-Tube", []),
        ((5,), {}, TypeError, "'int' object is not an instance of 'str'",
         ["while processing 'tube_id'"]),
        ((None,), {}, TypeError, "'None' is not an instance of 'str'",
         ["while processing 'tube_id'"]),
        ((), {}, TypeError, "PyTubeRegistry.{}() missing 1 required positional argument: "
         "'tube_id'", []),
        (("a",), {"tube": "b"}, TypeError,
         "PyTubeRegistry.{}() got an unexpected keyword argument 'tube'", []),
    ],
)
def test_errors(method, args, kwargs, error, message, notes):
    registry = probe.PyTubeRegistry()
    with pytest.raises(error) as caught:
        getattr(registry, method)(*args, **kwargs)
    assert str(caught.value) == message.format(method)
    assert getattr(caught.value, "__notes__", []) == notes


def test_a_tube_without_a_peer_connection_names_the_failed_read():
    registry = probe.PyTubeRegistry()
    probe.add_bare_tube("breaker-bare-tube", "breaker-bare-conversation", [])
    try:
        with pytest.raises(RuntimeError) as stats:
            registry.get_tube_circuit_breaker_stats("breaker-bare-tube")
        with pytest.raises(RuntimeError) as health:
            registry.get_tube_circuit_breaker_health("breaker-bare-tube")
    finally:
        probe.forget_tube("breaker-bare-tube")
    assert str(stats.value) == "Failed to get circuit breaker stats: Peer connection not available"
    assert str(health.value) == (
        "Failed to get circuit breaker health: Peer connection not available")


def test_a_real_tube_breaker_reads_closed_then_open(run_py):
    # A real tube runs in a process of its own: its tasks outlive the test otherwise.
    done = run_py("""
import json
import velmora_qor_webrtc_probe as p
r = p.PyTubeRegistry()
tube = p.make_offering_tube("breaker-conversation")
fresh = r.get_tube_circuit_breaker_stats(tube)
fresh_health = r.get_tube_circuit_breaker_health(tube_id=tube)
p.breaker_fail(tube, "Unknown", 10)
opened = r.get_tube_circuit_breaker_stats(tube)
opened_health = r.get_tube_circuit_breaker_health(tube)
p.close_tube(tube)
print(json.dumps([tube, list(fresh.items()), fresh_health, list(opened.items()), opened_health]))
""", timeout=90)
    assert done.returncode == 0, done.stderr
    tube, fresh, fresh_health, opened, opened_health = json.loads(
        done.stdout.strip().splitlines()[-1])
    keys = ["tube_id", "state", "total_requests", "successful_requests", "failed_requests",
            "circuit_opens", "circuit_closes", "timeouts", "error_type_counts",
            "error_type_triggered_opens", "current_error_type_failures"]
    assert [k for k, _ in fresh] == keys
    assert [v for _, v in fresh] == [tube, "Closed (failures: 0)", 0, 0, 0, 0, 0, 0, {}, {}, {}]
    assert fresh_health is True

    opened = dict(opened)
    assert opened["tube_id"] == tube
    assert opened["state"].startswith("Open ("), opened["state"]
    assert "triggered by: Unknown" in opened["state"]
    assert opened["failed_requests"] >= 5
    assert opened["circuit_opens"] == 1
    assert opened["error_type_counts"]["Unknown"] >= 5
    assert opened["error_type_triggered_opens"] == {"Unknown": 1}
    assert opened["current_error_type_failures"] == {}
    assert opened_health is False
