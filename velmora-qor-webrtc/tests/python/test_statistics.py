"""The registry's statistics methods read back against known records: the probe fills the metrics
store (with the collector's periodic tasks stopped, so nothing replaces what a test put there) and
the registry, the way tubes and their statistics reports would."""

import json
import math
import re
import time

import pytest

import velmora_qor_webrtc_probe as p

Reg = p.PyTubeRegistry
TIME_TEXT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")

LIVE_KEYS = ["conversation_id", "tube_id", "established_at", "messages_sent", "messages_received",
             "total_bytes_sent", "total_bytes_received", "avg_rtt_ms", "p95_latency_ms",
             "p99_latency_ms", "current_message_latency_ms", "webrtc_stats", "connection_quality",
             "active_alert_count", "error_rate", "total_errors", "retry_count",
             "message_throughput", "bandwidth_utilization"]
WEBRTC_KEYS = ["rtt_ms", "jitter_ms", "packet_loss_rate", "current_bitrate",
               "ice_connection_state", "dtls_ready", "active_data_channels", "ice_stats",
               "connection_legs"]
ICE_KEYS = ["total_candidates", "host_candidates", "srflx_candidates", "relay_candidates",
            "first_candidate_time_ms", "gathering_complete_time_ms",
            "turn_allocation_success_rate", "turn_allocation_time_ms", "stun_response_times"]
LEG_KEYS = ["client_to_vrelay_latency_ms", "vrelay_to_ostrel_latency_ms", "end_to_end_latency_ms",
            "stun_response_time_ms", "turn_allocation_latency_ms",
            "ice_connection_establishment_ms"]
HEALTH_KEYS = ["tube_id", "conversation_id", "quality", "rtt_ms", "packet_loss_rate",
               "active_alerts", "error_rate", "ice_connection_state"]
AGGREGATED_KEYS = ["timestamp", "active_connections", "active_tubes", "avg_system_rtt_ms",
                   "avg_packet_loss", "total_message_throughput", "total_bandwidth",
                   "excellent_connections", "good_connections", "fair_connections",
                   "poor_connections", "total_alerts", "critical_alerts", "warning_alerts",
                   "memory_usage_bytes", "cpu_utilization", "network_utilization"]
STATS_KEYS = ["packet_loss_rate", "rtt_ms", "bytes_sent", "bytes_received"]
BARE_LEG_MEMBERS = ["current_bitrate_bps", "established_at", "ice_candidates_host",
                    "ice_candidates_relay", "ice_candidates_srflx", "ice_candidates_total",
                    "packet_loss_rate", "tube_id", "turn_allocation_success_rate"]
SYSTEM_MEMBERS = ["active_connections", "active_tubes", "avg_packet_loss", "avg_system_rtt_ms",
                  "timestamp", "total_bandwidth_bps"]

# Every optional value of a record set, with durations in nanoseconds that truncate.
FULL_RECORD = {
    "messages_sent": 3, "messages_received": 6, "total_bytes_sent": 1000,
    "total_bytes_received": 3000, "total_errors": 2, "retry_count": 1, "active_alert_count": 4,
    "avg_rtt_ns": 1_999_900, "p95_latency_ns": 2_500_000, "p99_latency_ns": 3_000_001,
    "current_message_latency_ns": 7_999_999, "error_rate": 0.25, "rtt_ms": 42.5,
    "jitter_ms": 1.5, "packet_loss_rate": 0.05, "current_bitrate": 8000.0,
    "ice_connection_state": "connected", "dtls_ready": True, "active_data_channels": 2,
    "total_candidates": 5, "host_candidates": 2, "srflx_candidates": 2, "relay_candidates": 1,
    "first_candidate_time_ms": 10.0, "gathering_complete_time_ms": 120.0,
    "turn_allocation_success_rate": 1.0, "turn_allocation_time_ms": 30.0,
    "stun_response_times": [1.5, 2.5], "client_to_vrelay_latency_ms": 11.0,
    "vrelay_to_ostrel_latency_ms": 12.0, "end_to_end_latency_ms": 23.0,
    "stun_response_time_ms": 1.5, "turn_allocation_latency_ms": 30.0,
    "data_channel_establishment_ms": 99.0, "ice_connection_establishment_ms": 140.0,
    "quality": "Good", "established_ago_ms": 4500,
}


def ordered(text):
    """JSON objects as lists of (key, value) pairs, in the order the text holds them."""
    return json.loads(text, object_pairs_hook=list)


class Store:
    def __init__(self):
        self.reg = Reg()
        self.tubes = []

    def record(self, conversation_id, tube_id, **fields):
        p.metrics_register(conversation_id, tube_id)
        if fields:
            assert p.metrics_set_record(conversation_id, fields) is True

    def bare_tube(self, conversation_id=None):
        tube_id = p.bare_tube(conversation_id)
        self.tubes.append(tube_id)
        return tube_id


@pytest.fixture
def store():
    p.metrics_quiet()
    s = Store()
    s.reg.clear_metrics_connections()
    try:
        yield s
    finally:
        for tube_id in s.tubes:
            p.forget_tube(tube_id)
        s.reg.clear_metrics_connections()
        p.metrics_resume()


# ---- argument rules ------------------------------------------------------------------------

ONE_TEXT_ARG = [("get_live_stats", "conversation_id"), ("get_connection_health", "tube_id"),
                ("get_connection_stats", "tube_id")]
NO_ARGS = ["export_connection_leg_metrics", "export_metrics_json", "get_aggregated_metrics",
           "get_active_alerts", "get_system_stats", "clear_metrics_connections"]


@pytest.mark.parametrize("method, param", ONE_TEXT_ARG)
@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "PyTubeRegistry.{m}() missing 1 required positional argument: '{p}'"),
    (("a", "b"), {}, TypeError,
     "PyTubeRegistry.{m}() takes 1 positional arguments but 2 were given"),
    (("a",), {"other": 1}, TypeError,
     "PyTubeRegistry.{m}() got an unexpected keyword argument 'other'"),
    (("a",), {"{p}": "b"}, TypeError, "PyTubeRegistry.{m}() got multiple values for argument '{p}'"),
    ((5,), {}, TypeError, "'int' object is not an instance of 'str'"),
    ((None,), {}, TypeError, "'None' is not an instance of 'str'"),
    ((b"id",), {}, TypeError, "'bytes' object is not an instance of 'str'"),
])
def test_text_argument_errors(method, param, args, kwargs, error, message):
    kwargs = {k.format(p=param): v for k, v in kwargs.items()}
    with pytest.raises(error) as info:
        getattr(Reg(), method)(*args, **kwargs)
    assert str(info.value) == message.format(m=method, p=param)
    if "instance of" in message:
        assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("method", NO_ARGS)
def test_methods_without_parameters_refuse_any_argument(method):
    bound = getattr(Reg(), method)
    for args, kwargs, words in [((1,), {}, "takes no arguments"),
                                ((), {"x": 1}, "takes no keyword arguments")]:
        with pytest.raises(TypeError) as info:
            bound(*args, **kwargs)
        assert f"{method}()" in str(info.value) and words in str(info.value)


@pytest.mark.parametrize("method, signature, doc", [
    ("get_live_stats", "($self, conversation_id)",
     "Get live performance statistics for a specific connection"),
    ("get_connection_health", "($self, tube_id)",
     "Get connection health summary for a specific tube"),
    ("export_metrics_json", "($self)",
     "Export all metrics data as JSON string for dashboard consumption"),
    ("get_aggregated_metrics", "($self)", "Get aggregated system-wide metrics"),
    ("get_active_alerts", "($self)", "Get active performance alerts"),
    ("get_system_stats", "($self)", "Get system uptime and basic stats"),
    ("clear_metrics_connections", "($self)",
     "Clear all connections from metrics tracking (for testing purposes)"),
    ("export_connection_leg_metrics", "($self)",
     "Export detailed connection leg metrics for visualization"),
    ("get_connection_stats", "($self, tube_id)", "Get connection statistics for a specific tube"),
])
def test_signatures_and_documentation(method, signature, doc):
    attr = getattr(Reg, method)
    assert attr.__text_signature__ == signature
    assert attr.__doc__ == doc


# ---- live statistics and health ------------------------------------------------------------

def test_fresh_record_reads_as_registered(store):
    store.record("conv-fresh", "tube-fresh")
    live = store.reg.get_live_stats("conv-fresh")
    assert list(live) == [k for k in LIVE_KEYS if k != "current_message_latency_ms"]
    assert list(live["webrtc_stats"]) == [k for k in WEBRTC_KEYS if k != "rtt_ms"]
    ice = live["webrtc_stats"]["ice_stats"]
    assert list(ice) == ["total_candidates", "host_candidates", "srflx_candidates",
                         "relay_candidates", "turn_allocation_success_rate"]
    assert live["webrtc_stats"]["connection_legs"] == {}
    assert live["webrtc_stats"]["ice_connection_state"] == "new"
    assert live["webrtc_stats"]["dtls_ready"] is False
    assert (live["conversation_id"], live["tube_id"]) == ("conv-fresh", "tube-fresh")
    assert TIME_TEXT.match(live["established_at"]), live["established_at"]
    for key in ["messages_sent", "messages_received", "total_bytes_sent", "total_bytes_received",
                "active_alert_count", "total_errors", "retry_count"]:
        assert live[key] == 0 and type(live[key]) is int, key
    for key in ["avg_rtt_ms", "p95_latency_ms", "p99_latency_ms", "error_rate",
                "message_throughput", "bandwidth_utilization"]:
        assert live[key] == 0.0 and type(live[key]) is float, key
    assert live["connection_quality"] == "poor"


def test_full_record_keys_values_and_units(store):
    store.record("conv-full", "tube-full", **FULL_RECORD)
    live = store.reg.get_live_stats(conversation_id="conv-full")
    assert list(live) == LIVE_KEYS
    webrtc = live["webrtc_stats"]
    assert list(webrtc) == WEBRTC_KEYS
    assert list(webrtc["ice_stats"]) == ICE_KEYS
    # The data-channel leg is part of the JSON export only.
    assert list(webrtc["connection_legs"]) == LEG_KEYS
    # Durations truncate to whole milliseconds: never rounded up.
    assert (live["avg_rtt_ms"], live["p95_latency_ms"], live["p99_latency_ms"],
            live["current_message_latency_ms"]) == (1.0, 2.0, 3.0, 7.0)
    assert (live["messages_sent"], live["messages_received"], live["total_bytes_sent"],
            live["total_bytes_received"], live["total_errors"], live["retry_count"],
            live["active_alert_count"]) == (3, 6, 1000, 3000, 2, 1, 4)
    # 9 messages and 4000 bytes over 4 whole seconds.
    assert live["message_throughput"] == 2.25
    assert live["bandwidth_utilization"] == 1000.0
    assert live["connection_quality"] == "good"
    assert (webrtc["rtt_ms"], webrtc["jitter_ms"], webrtc["packet_loss_rate"],
            webrtc["current_bitrate"], webrtc["ice_connection_state"], webrtc["dtls_ready"],
            webrtc["active_data_channels"]) == (42.5, 1.5, 0.05, 8000.0, "connected", True, 2)
    assert webrtc["ice_stats"]["stun_response_times"] == [1.5, 2.5]
    assert webrtc["connection_legs"]["end_to_end_latency_ms"] == 23.0


def test_unknown_ids_give_none(store):
    store.record("conv-known", "tube-known")
    assert store.reg.get_live_stats("conv-unknown") is None
    assert store.reg.get_connection_health("tube-unknown") is None
    # Lookups are exact: neither a conversation id nor a prefix finds the tube's record.
    assert store.reg.get_connection_health("conv-known") is None
    assert store.reg.get_connection_health("tube-kno") is None


HEALTH_IDS = {"tube_id": "tube-health", "conversation_id": "conv-health"}


@pytest.mark.parametrize("fields, expected", [
    ({}, {**HEALTH_IDS, "quality": "poor", "packet_loss_rate": 0.0, "active_alerts": 0,
          "error_rate": 0.0, "ice_connection_state": "new"}),
    ({"rtt_ms": 12.5, "quality": "Excellent", "packet_loss_rate": 0.01, "active_alert_count": 2,
      "error_rate": 0.5, "ice_connection_state": "checking"},
     {**HEALTH_IDS, "quality": "excellent", "rtt_ms": 12.5, "packet_loss_rate": 0.01,
      "active_alerts": 2, "error_rate": 0.5, "ice_connection_state": "checking"}),
    # The stored quality is shown as it is, even where the figures would grade it otherwise.
    ({"quality": "Fair", "rtt_ms": 5.0},
     {**HEALTH_IDS, "quality": "fair", "rtt_ms": 5.0, "packet_loss_rate": 0.0,
      "active_alerts": 0, "error_rate": 0.0, "ice_connection_state": "new"}),
])
def test_health_summary(store, fields, expected):
    store.record("conv-health", "tube-health", **fields)
    health = store.reg.get_connection_health(tube_id="tube-health")
    assert list(health) == [k for k in HEALTH_KEYS if k in expected]
    assert health == expected


def test_non_finite_values_are_copied_unchanged(store):
    store.record("conv-nan", "tube-nan", error_rate=float("nan"), current_bitrate=float("inf"))
    live = store.reg.get_live_stats("conv-nan")
    assert math.isnan(live["error_rate"])
    assert live["webrtc_stats"]["current_bitrate"] == float("inf")


# ---- totals, system statistics, clearing ---------------------------------------------------

def test_aggregated_totals_are_those_of_the_last_pass(store):
    store.record("conv-a", "tube-1", quality="Excellent")
    store.record("conv-b", "tube-1", quality="Poor")
    before = store.reg.get_aggregated_metrics()
    assert list(before) == AGGREGATED_KEYS
    assert before["active_connections"] == 0, "the method does not recompute the totals"
    p.metrics_aggregate_now()
    after = store.reg.get_aggregated_metrics()
    assert (after["active_connections"], after["active_tubes"], after["excellent_connections"],
            after["poor_connections"]) == (2, 1, 1, 1)
    assert TIME_TEXT.match(after["timestamp"]), after["timestamp"]


def test_aggregated_rtt_truncates_to_whole_milliseconds(store):
    p.metrics_set_aggregate({"avg_system_rtt_ns": 12_700_000, "avg_packet_loss": 0.125,
                             "total_bandwidth": 64.0, "memory_usage_bytes": 2**40})
    agg = store.reg.get_aggregated_metrics()
    assert (agg["avg_system_rtt_ms"], agg["avg_packet_loss"], agg["total_bandwidth"],
            agg["memory_usage_bytes"]) == (12.0, 0.125, 64.0, 2**40)
    assert type(agg["avg_system_rtt_ms"]) is float


def test_clearing_forgets_records_but_not_tubes(store):
    store.bare_tube("conv-with-tube")
    store.record("conv-extra", "tube-extra")
    p.metrics_aggregate_now()
    stats = store.reg.get_system_stats()
    assert list(stats) == ["uptime_seconds", "active_connection_count", "active_tube_count"]
    assert stats["active_connection_count"] == 2
    assert stats["active_tube_count"] >= 1
    tubes_before = stats["active_tube_count"]

    assert store.reg.clear_metrics_connections() is None
    stats = store.reg.get_system_stats()
    assert stats["active_connection_count"] == 0
    assert stats["active_tube_count"] == tubes_before
    assert store.reg.get_live_stats("conv-with-tube") is None
    agg = store.reg.get_aggregated_metrics()
    assert (agg["active_connections"], agg["active_tubes"], agg["avg_system_rtt_ms"]) == (0, 0, 0.0)


def test_system_stats_before_anything_else_start_the_store(run_py):
    r = run_py("""
import velmora_qor_webrtc as m
r = m.PyTubeRegistry()
print(r.get_system_stats())
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == (
        "{'uptime_seconds': 0, 'active_connection_count': 0, 'active_tube_count': 0}")


# ---- alerts ---------------------------------------------------------------------------------

def test_alert_dictionaries(run_py):
    r = run_py("""
import json
import velmora_qor_webrtc_probe as p
p.metrics_quiet()
r = p.PyTubeRegistry()
out = {"empty": r.get_active_alerts()}
p.metrics_raise_alert("HighLatency", "Critical", "rtt too high", "conv-1", "tube-1",
                      [("threshold_ms", "200"), ("rtt_ms", "250.5")])
p.metrics_raise_alert("UnusualTrafficPattern", "Info", "odd traffic", None, None, [])
out["alerts"] = [list(a.items()) for a in r.get_active_alerts()]
print(json.dumps(out))
""")
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["empty"] == []
    alerts = {dict(a)["message"]: a for a in out["alerts"]}
    assert set(alerts) == {"rtt too high", "odd traffic"}

    keyed = alerts["rtt too high"]
    assert [k for k, _ in keyed] == ["id", "alert_type", "severity", "triggered_at",
                                     "last_updated", "message", "active", "occurrence_count",
                                     "conversation_id", "tube_id", "details"]
    a = dict(keyed)
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        a["id"])
    assert (a["alert_type"], a["severity"], a["active"], a["occurrence_count"]) == (
        "HighLatency", "Critical", True, 1)
    assert (a["conversation_id"], a["tube_id"]) == ("conv-1", "tube-1")
    assert TIME_TEXT.match(a["triggered_at"]) and TIME_TEXT.match(a["last_updated"])
    assert a["details"] == {"rtt_ms": "250.5", "threshold_ms": "200"}

    unkeyed = alerts["odd traffic"]
    assert [k for k, _ in unkeyed] == ["id", "alert_type", "severity", "triggered_at",
                                       "last_updated", "message", "active", "occurrence_count",
                                       "details"]
    assert dict(unkeyed)["alert_type"] == "UnusualTrafficPattern"
    assert dict(unkeyed)["details"] == {}


# ---- the JSON exports -----------------------------------------------------------------------

def test_metrics_json_holds_the_whole_store(store):
    store.record("conv-json", "tube-json", rtt_ms=5.0, quality="Good")
    doc = ordered(store.reg.export_metrics_json())
    assert [k for k, _ in doc] == ["timestamp", "connections", "aggregated", "alerts"]
    connections = dict(dict(doc)["connections"])
    assert list(connections) == ["conv-json"]
    record = dict(connections["conv-json"])
    assert (record["tube_id"], record["connection_quality"]) == ("tube-json", "Good")


def test_leg_metrics_of_an_empty_store(store):
    text = store.reg.export_connection_leg_metrics()
    doc = dict(ordered(text))
    assert doc["connections"] == []
    assert [k for k, _ in doc["system"]] == SYSTEM_MEMBERS
    assert text.splitlines()[:3] == ["{", '  "connections": {},', '  "system": {']


def test_leg_metrics_members(store):
    store.record("conv-bare", "tube-bare")
    store.record("conv-legs", "tube-legs", client_to_vrelay_latency_ms=11.0,
                 vrelay_to_ostrel_latency_ms=12.25, end_to_end_latency_ms=23.0,
                 gathering_complete_time_ms=120.0, rtt_ms=42.0, packet_loss_rate=float("nan"),
                 current_bitrate=float("inf"), total_candidates=3, host_candidates=2,
                 relay_candidates=1, stun_response_time_ms=1.0)
    p.metrics_set_aggregate({"avg_system_rtt_ns": 12_700_000, "active_connections": 2,
                             "avg_packet_loss": float("nan"), "total_bandwidth": 1.0})
    text = store.reg.export_connection_leg_metrics()
    doc = dict(ordered(text))
    connections = doc["connections"]
    assert [k for k, _ in connections] == ["conv-bare", "conv-legs"]
    bare = connections[0][1]
    assert [k for k, _ in bare] == BARE_LEG_MEMBERS
    assert dict(bare)["tube_id"] == "tube-bare"
    assert TIME_TEXT.match(dict(bare)["established_at"])
    legs = connections[1][1]
    # Non-finite numbers are left out, and so is every leg but the first three.
    assert legs == [("client_to_vrelay_latency_ms", 11.0), ("current_rtt_ms", 42.0),
                    ("end_to_end_latency_ms", 23.0), ("established_at", dict(legs)["established_at"]),
                    ("ice_candidates_host", 2), ("ice_candidates_relay", 1),
                    ("ice_candidates_srflx", 0), ("ice_candidates_total", 3),
                    ("ice_gathering_duration_ms", 120.0), ("tube_id", "tube-legs"),
                    ("turn_allocation_success_rate", 0.0), ("vrelay_to_ostrel_latency_ms", 12.25)]
    system = dict(doc["system"])
    assert list(system) == [m for m in SYSTEM_MEMBERS if m != "avg_packet_loss"]
    assert system["avg_system_rtt_ms"] == 12 and type(system["avg_system_rtt_ms"]) is int
    # Whole floats keep their fraction, integers have none.
    assert '"total_bandwidth_bps": 1.0' in text
    assert '"ice_candidates_total": 3,' in text
    assert '      "tube_id": "tube-bare",' in text.splitlines()


# ---- connection statistics of a tube --------------------------------------------------------

def test_connection_stats_of_missing_and_bare_tubes(store):
    with pytest.raises(RuntimeError) as info:
        store.reg.get_connection_stats("no-such-tube")
    assert str(info.value) == "Tube not found: no-such-tube"
    bare = store.bare_tube("conv-no-pc")
    with pytest.raises(RuntimeError) as info:
        store.reg.get_connection_stats(tube_id=bare)
    assert str(info.value) == "Failed to get stats: No peer connection available for stats"


def test_connection_stats_of_a_tube_without_a_peer_answer(store):
    tube_id = p.make_offering_tube("conv-offering")
    try:
        assert store.reg.get_live_stats("conv-offering")["webrtc_stats"]["ice_stats"][
            "total_candidates"] == 0
        # The store takes a report no sooner than 500 ms after the previous one (registration
        # counts as one); the candidates gathered by then show in the conversation's record.
        ice = {}
        deadline = time.monotonic() + 10
        while ice.get("total_candidates", 0) == 0 and time.monotonic() < deadline:
            time.sleep(0.6)
            stats = store.reg.get_connection_stats(tube_id)
            assert list(stats) == STATS_KEYS
            assert stats == {"packet_loss_rate": 0.0, "rtt_ms": None, "bytes_sent": 0,
                             "bytes_received": 0}
            ice = store.reg.get_live_stats("conv-offering")["webrtc_stats"]["ice_stats"]
        assert ice["total_candidates"] >= 1 and ice["host_candidates"] >= 1, ice
    finally:
        p.close_tube(tube_id)
