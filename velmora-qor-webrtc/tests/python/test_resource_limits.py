"""The resource limits from Python: the status of a fresh process, limits set and read back,
refused values that change nothing, an exhaustion seen in the status, and the pruning of pooled
relay credentials. The manager is process-wide, so every scenario runs in a process of its own."""

import json

import pytest

DEFAULT_LIMITS = {
    "max_concurrent_sockets": 100000,
    "max_interfaces_per_agent": 8,
    "max_concurrent_ice_agents": 100000,
    "max_turn_connections_per_server": 4,
    "socket_reuse_enabled": True,
    "ice_gather_timeout_seconds": 30,
    "enable_mdns_candidates": False,
    "ice_candidate_pool_size": 4,
    "ice_transport_policy": None,
    "bundle_policy": "max-bundle",
    "rtcp_mux_policy": "require",
    "ice_connection_receiving_timeout_seconds": 30,
    "ice_backup_candidate_pair_ping_interval_seconds": 25,
}

PRELUDE = """
import json, time
import velmora_qor_webrtc_probe as p
r = p.PyTubeRegistry()
def show(value):
    print(json.dumps(value))
"""


def run_scenario(run_py, code):
    done = run_py(PRELUDE + code)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_fresh_process_reports_zero_counters_and_the_default_limits(run_py):
    status = run_scenario(run_py, """
s = r.get_resource_status()
show([list(s.items()), list(s["current_limits"].items())])
""")
    items, limit_items = status
    assert [k for k, _ in items] == [
        "sockets_allocated", "sockets_released", "ice_agents_created", "ice_agents_destroyed",
        "turn_connections_pooled", "turn_connections_reused", "resource_exhaustion_errors",
        "last_exhaustion_timestamp", "current_limits"]
    assert all(v == 0 for _, v in items[:7])
    assert items[7][1] is None
    assert [tuple(i) for i in limit_items] == list(DEFAULT_LIMITS.items())


@pytest.mark.parametrize(
    "config, changed",
    [
        ({}, {}),
        ({"max_concurrent_ice_agents": 5}, {"max_concurrent_ice_agents": 5}),
        ({"ice_gather_timeout_seconds": 45}, {"ice_gather_timeout_seconds": 45}),
        ({"max_concurrent_sockets": 2**64 - 1, "max_interfaces_per_agent": 0},
         {"max_concurrent_sockets": 2**64 - 1, "max_interfaces_per_agent": 0}),
        ({"ice_candidate_pool_size": 255}, {"ice_candidate_pool_size": 255}),
        ({"ice_candidate_pool_size": 0}, {"ice_candidate_pool_size": 0}),
        ({"socket_reuse_enabled": False, "enable_mdns_candidates": True},
         {"socket_reuse_enabled": False, "enable_mdns_candidates": True}),
        ({"ice_transport_policy": "relay", "bundle_policy": "any text at all",
          "rtcp_mux_policy": ""},
         {"ice_transport_policy": "relay", "bundle_policy": "any text at all",
          "rtcp_mux_policy": ""}),
        ({"ice_connection_receiving_timeout_seconds": 0,
          "ice_backup_candidate_pair_ping_interval_seconds": 7},
         {"ice_connection_receiving_timeout_seconds": 0,
          "ice_backup_candidate_pair_ping_interval_seconds": 7}),
        ({"not_a_limit": "ignored", "max_turn_connections_per_server": 9},
         {"max_turn_connections_per_server": 9}),
    ],
)
def test_configured_limits_are_returned_and_read_back(run_py, config, changed):
    returned, read_back = run_scenario(run_py, f"""
returned = r.configure_resource_limits(config={config!r})
show([list(returned.items()), list(r.get_resource_status()["current_limits"].items())])
""")
    expected = dict(DEFAULT_LIMITS, **changed)
    assert [tuple(i) for i in returned] == list(expected.items())
    assert [tuple(i) for i in read_back] == list(expected.items())


@pytest.mark.parametrize(
    "key, value, error, message",
    [
        ("ice_candidate_pool_size", "256", "OverflowError", "number too large to fit in target type"),
        ("ice_candidate_pool_size", "-1", "OverflowError", "number too small to fit in target type"),
        ("max_concurrent_sockets", "-1", "OverflowError", "number too small to fit in target type"),
        ("max_concurrent_sockets", "2**64", "OverflowError",
         "number too large to fit in target type"),
        ("ice_gather_timeout_seconds", "-5", "OverflowError",
         "number too small to fit in target type"),
        ("max_concurrent_sockets", "'10'", "TypeError",
         "'str' object cannot be interpreted as an integer"),
        ("max_concurrent_sockets", "1.5", "TypeError",
         "'float' object cannot be interpreted as an integer"),
        ("socket_reuse_enabled", "1", "TypeError", "'int' object is not an instance of 'bool'"),
        ("enable_mdns_candidates", "None", "TypeError", "'None' is not an instance of 'bool'"),
        ("bundle_policy", "None", "TypeError", "'None' is not an instance of 'str'"),
        ("ice_transport_policy", "5", "TypeError", "'int' object is not an instance of 'str'"),
        ("ice_connection_receiving_timeout_seconds", "None", "TypeError",
         "'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_a_refused_value_changes_no_limit(run_py, key, value, error, message):
    # Earlier keys of the table in the same call are not written either.
    outcome = run_scenario(run_py, f"""
config = {{"max_concurrent_sockets": 7, "rtcp_mux_policy": "x", {key!r}: {value}}}
if {key!r} == "max_concurrent_sockets":
    del config["rtcp_mux_policy"]
try:
    r.configure_resource_limits(config)
    show(["no error"])
except Exception as e:
    show([type(e).__name__, str(e), getattr(e, "__notes__", []),
          list(r.get_resource_status()["current_limits"].items())])
""")
    assert outcome[:3] == [error, message, [f"while processing '{key}'"]]
    assert [tuple(i) for i in outcome[3]] == list(DEFAULT_LIMITS.items())


@pytest.mark.parametrize(
    "call, error, message",
    [
        ("r.configure_resource_limits()", "TypeError",
         "PyTubeRegistry.configure_resource_limits() missing 1 required positional argument: "
         "'config'"),
        ("r.configure_resource_limits([('max_concurrent_sockets', 1)])", "TypeError",
         "'list' object is not an instance of 'dict'"),
        ("r.configure_resource_limits(None)", "TypeError", "'None' is not an instance of 'dict'"),
        ("r.configure_resource_limits({}, {})", "TypeError",
         "PyTubeRegistry.configure_resource_limits() takes 1 positional arguments but 2 were "
         "given"),
        ("r.get_resource_status(1)", "TypeError",
         "PyTubeRegistry.get_resource_status() takes no arguments (1 given)"),
        ("r.cleanup_stale_turn_connections(x=1)", "TypeError",
         "PyTubeRegistry.cleanup_stale_turn_connections() takes no keyword arguments"),
    ],
)
def test_argument_errors(run_py, call, error, message):
    outcome = run_scenario(run_py, f"""
try:
    {call}
    show(["no error"])
except Exception as e:
    show([type(e).__name__, str(e)])
""")
    assert outcome == [error, message]


def test_exhaustion_is_counted_and_stamped_while_a_lowered_limit_leaves_the_permits(run_py):
    status = run_scenario(run_py, """
r.configure_resource_limits({"max_concurrent_ice_agents": 5})
before = time.time()
held = p.exhaust_ice_agents()
after = time.time()
s = r.get_resource_status()
show([held, before, after, s["resource_exhaustion_errors"], s["last_exhaustion_timestamp"],
      s["ice_agents_created"], s["ice_agents_destroyed"]])
""")
    held, before, after, errors, stamp, created, destroyed = status
    # The semaphore keeps the permits it was made with; the limit is only reported.
    assert held == 100000
    assert errors == 1
    assert isinstance(stamp, float)
    assert before - 1.0 <= stamp <= after + 1.0
    assert created == destroyed == 100000


def test_stale_turn_clean_up_drops_unused_entries_and_empty_servers(run_py):
    outcome = run_scenario(run_py, """
assert r.cleanup_stale_turn_connections() is None
empty = p.turn_pool()
p.pool_turn("turn:a.example:3478", True)
p.pool_turn("turn:a.example:3478", False)
p.pool_turn("turn:b.example:3478", False)
before = p.turn_pool()
r.cleanup_stale_turn_connections()
show([empty, before, p.turn_pool(), r.get_resource_status()["turn_connections_pooled"]])
""")
    assert outcome == [{}, {"turn:a.example:3478": 2, "turn:b.example:3478": 1},
                       {"turn:a.example:3478": 1}, 3]
