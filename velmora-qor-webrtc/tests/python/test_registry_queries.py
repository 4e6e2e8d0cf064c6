"""The registry's lookups, server mode and admission figures from Python, on real tubes: the probe
makes listening tubes through the process-wide registry the way create_tube would. Each scenario
runs in a process of its own, since the registry is process-wide."""

import pytest

import velmora_qor_webrtc_probe as probe
from registry_scenario import PRELUDE

CAPACITY_KEYS = ["can_accept_more", "active_creates", "max_concurrent", "queue_depth",
                 "avg_create_time_ms", "total_creates", "total_failures", "load_percentage",
                 "suggested_delay_ms"]


def test_empty_registry_answers_and_dump(run_py):
    r = run_py(PRELUDE + """
r = p.PyTubeRegistry()
assert r.has_active_tubes() is False
assert r.active_tube_count() == 0
assert r.all_tube_ids() == [] and r.find_tubes("") == [] and r.find_tubes("a") == []
assert r.is_server_mode() is False
c = r.check_capacity()
assert list(c) == %r, list(c)
assert c == dict(can_accept_more=True, active_creates=0, max_concurrent=100, queue_depth=0,
                 avg_create_time_ms=0, total_creates=0, total_failures=0, load_percentage=0,
                 suggested_delay_ms=0), c
assert all(type(v) is (bool if k == "can_accept_more" else int) for k, v in c.items())
assert r.print_tubes_with_connections() is None
assert wait_for(lambda: (10, "No active tubes.") in binding_lines())
time.sleep(0.3)
assert binding_lines() == [(10, "=== Tube Registry Status ==="), (10, "Total tubes: 0"),
                           (10, "Has tubes: false"), (10, "No active tubes.")], binding_lines()
print("ok")
""" % CAPACITY_KEYS)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_lookups_on_real_tubes(run_py):
    r = run_py(PRELUDE + """
r = p.PyTubeRegistry()
other = p.PyTubeRegistry()
a = p.create_listening_tube("conv-alpha")
b = p.create_listening_tube("conv-beta")
assert sorted(r.all_tube_ids()) == sorted([a, b])
assert other.all_tube_ids() == r.all_tube_ids(), "every object sees the one registry"
assert r.has_active_tubes() is True and r.active_tube_count() == 2
assert r.tube_found(a) is True and r.tube_found(a[:-1]) is False and r.tube_found("") is False

# find_tubes: substrings of the id only, case-sensitive, the empty term lists everything.
assert sorted(r.find_tubes("")) == sorted([a, b])
assert r.find_tubes(a[3:12]) == [a]
assert r.find_tubes(a[3:12].upper()) == [] or a[3:12] == a[3:12].upper()
assert r.find_tubes("conv-alpha") == [], "conversation ids are not searched"

# Conversations: created with the tube, added, moved, and mapped to a tube that never existed.
assert r.get_conversation_ids_by_tube_id(a) == ["conv-alpha"]
assert r.get_conversation_ids_by_tube_id("no-such-tube") == []
assert r.tube_id_from_connection_id("conv-alpha") == a
assert r.get_tube_id_by_conversation_id("conv-alpha") == a
assert r.associate_conversation(a, "conv-extra") is None
assert sorted(r.get_conversation_ids_by_tube_id(a)) == ["conv-alpha", "conv-extra"]
r.associate_conversation(b, "conv-extra")
assert r.get_conversation_ids_by_tube_id(a) == ["conv-alpha"]
assert sorted(r.get_conversation_ids_by_tube_id(b)) == ["conv-beta", "conv-extra"]
assert r.get_tube_id_by_conversation_id("conv-extra") == b
r.associate_conversation("ghost-tube", "conv-ghost")
assert r.tube_id_from_connection_id("conv-ghost") == "ghost-tube"
assert r.tube_id_from_connection_id("conv-none") is None
try:
    r.get_tube_id_by_conversation_id("conv-ghost")
    raise SystemExit("a conversation of a missing tube must not resolve")
except RuntimeError as e:
    assert str(e) == "No tube found for conversation: conv-ghost", e

# Status and peer-connection state of a tube whose offer no peer has answered yet.
assert r.get_tube_status(a) in ("new", "initializing", "connecting"), r.get_tube_status(a)
assert r.get_connection_state(a) in ("New", "Connecting"), r.get_connection_state(a)

c = r.check_capacity()
assert c["total_creates"] == 2 and c["total_failures"] == 0 and c["active_creates"] == 0, c
assert c["can_accept_more"] is True and c["load_percentage"] == 0, c
print("ok")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_dump_of_tubes_and_conversations(run_py):
    r = run_py(PRELUDE + """
r = p.PyTubeRegistry()
a = p.create_listening_tube("conv-a")
r.associate_conversation(a, "conv-a2")
r.associate_conversation("ghost", "conv-g")
r.print_tubes_with_connections()
assert wait_for(lambda: any(t.startswith("=====") for _, t in binding_lines()))
lines = [t for lvl, t in binding_lines() if lvl == 10]
assert lines[:4] == ["=== Tube Registry Status ===", "Total tubes: 1", "Has tubes: true",
                     "Tube ID: " + a], lines
assert lines[4] == "  └─ Conversations (2):", lines
assert sorted(lines[5:7]) == sorted(["     ├─  conv-a", "     └─  conv-a2"]) or \\
       sorted(lines[5:7]) == sorted(["     ├─  conv-a2", "     └─  conv-a"]), lines
assert lines[5].startswith("     ├─  ") and lines[6].startswith("     └─  "), lines
assert lines[7] == "  └─ Signal channel: Active (conversation_id: -)", lines
assert lines[8] == "=== Conversation Mappings === (conversation_id: -)", lines
assert lines[9] == "Total mappings: 3 (conversation_id: -)", lines
assert sorted(lines[10:13]) == sorted([
    f"  conv-a → {a} (conversation_id: -)", f"  conv-a2 → {a} (conversation_id: -)",
    "  conv-g → ghost (conversation_id: -)"]), lines
assert lines[13:] == ["=========================== (conversation_id: -)"], lines
print("ok")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_server_mode_follows_the_last_setting(run_py):
    r = run_py(PRELUDE + """
r = p.PyTubeRegistry()
assert r.is_server_mode() is False
for flag in (True, True, False, True):
    assert r.set_server_mode(flag) is None
    assert r.is_server_mode() is flag
assert p.PyTubeRegistry().is_server_mode() is True, "the flag is the registry's, not the object's"
print("ok")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# (active_creates, max_concurrent) -> (can_accept_more, load_percentage, suggested_delay_ms)
@pytest.mark.parametrize("active, limit, accept, load, delay", [
    (0, 100, True, 0, 0),
    (50, 100, True, 50, 0),
    (51, 100, True, 51, 100),
    (75, 100, True, 75, 100),
    (76, 100, True, 76, 500),
    (90, 100, True, 90, 500),
    (91, 100, True, 91, 2000),
    (99, 100, True, 99, 2000),
    (100, 100, False, 100, 5000),
    (150, 100, False, 150, 5000),
    (1, 3, True, 33, 0),
    (2, 3, True, 66, 100),
    (0, 0, False, 0, 0),
    (5, 0, False, 0, 0),
])
def test_capacity_table(active, limit, accept, load, delay):
    c = probe.capacity(active, limit, 0, 7, 2)
    assert list(c) == CAPACITY_KEYS
    assert (c["can_accept_more"], c["load_percentage"], c["suggested_delay_ms"]) == \
        (accept, load, delay)
    assert (c["active_creates"], c["max_concurrent"], c["queue_depth"]) == (active, limit, 0)
    assert (c["total_creates"], c["total_failures"]) == (7, 2)


@pytest.mark.parametrize("nanos, millis", [
    (0, 0), (999_999, 0), (1_000_000, 1), (1_999_999_999, 1999), (2_500_000_000, 2500),
    (86_400_000_000_123, 86_400_000),
])
def test_capacity_average_creation_time_in_whole_milliseconds(nanos, millis):
    assert probe.capacity(0, 100, nanos, 0, 0)["avg_create_time_ms"] == millis
