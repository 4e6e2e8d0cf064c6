"""The explicit clean-up, the safety net, the drop of an object that was never cleaned up, and the
runtime shutdown, on real tubes made by the probe through the process-wide registry. Each
scenario runs in a process of its own; the close reason of every tube is read from the
"channel_closed" signal its close sends."""

from registry_scenario import PRELUDE


def run_ok(run_py, code):
    r = run_py(PRELUDE + code + "\nprint('ok')\n", timeout=120)
    assert r.returncode == 0, r.stderr[-4000:]
    assert r.stdout.strip().splitlines()[-1] == "ok", r.stdout
    return r


def test_cleanup_all_closes_every_tube_with_normal_and_keeps_the_registry_usable(run_py):
    run_ok(run_py, """
r = p.PyTubeRegistry()
other = p.PyTubeRegistry()
other.cleanup_tubes([])  # marked, so its own drop forgets nothing at the end of the scenario
tubes = [p.create_listening_tube(f"conv-{i}") for i in range(3)]
assert r.cleanup_all() is None
assert r.all_tube_ids() == [] and r.active_tube_count() == 0
assert r.tube_id_from_connection_id("conv-0") is None
for t in tubes:
    assert closed_reasons(t) == ["Normal"], (t, closed_reasons(t))
done = (10, "Registry cleanup complete (runtime kept alive for reuse, conversation_id: -)")
assert wait_for(lambda: done in binding_lines())
lines = binding_lines()
assert lines.index((10, "Starting explicit cleanup of all tubes (tube_count: 3, conversation_id: -)")) \\
    < lines.index((10, "Registry cleanup complete (actor handles all cleanup, conversation_id: -)")) \\
    < lines.index(done), lines
assert not [l for l in lines if l[0] >= 40], lines

# The registry, its actor and the runtime stay: a new tube is made and found afterwards.
again = p.create_listening_tube("conv-again")
assert r.all_tube_ids() == [again]

# The object is marked cleaned up: __del__ only logs, and dropping it forgets nothing.
r.__del__()
ok_line = (10, "PyTubeRegistry.__del__ called after explicit cleanup - OK (conversation_id: -)")
assert wait_for(lambda: ok_line in binding_lines())
assert closed_reasons(again) == [] and other.all_tube_ids() == [again]
del r
assert other.all_tube_ids() == [again]
assert p.drop_state()[0] == "none", p.drop_state()
other.cleanup_all()
""")


def test_cleanup_tubes_goes_on_past_a_failing_id_and_leaves_the_others(run_py):
    run_ok(run_py, """
r = p.PyTubeRegistry()
a = p.create_listening_tube("conv-a")
b = p.create_listening_tube("conv-b")
assert r.cleanup_tubes(("no-such-tube", a, a)) is None
assert r.all_tube_ids() == [b]
assert closed_reasons(a) == ["Normal"] and closed_reasons(b) == []
failure = (40, "Failed to close tube during selective cleanup: Tube not found: no-such-tube "
               "(tube_id: no-such-tube, conversation_id: -)")
assert wait_for(lambda: failure in binding_lines()), binding_lines()
lines = binding_lines()
assert (10, "Starting cleanup of specific tubes (tube_count: 3, conversation_id: -)") in lines
# The duplicate is passed on too; closing a tube that is already gone is the registry's answer.
assert [l for l in lines if l[0] >= 40][0] == failure

# An empty list closes nothing but still marks the object: its __del__ does not clean up.
s = p.PyTubeRegistry()
assert s.cleanup_tubes([]) is None
s.__del__()
assert wait_for(lambda: (10, "PyTubeRegistry.__del__ called after explicit cleanup - OK "
                             "(conversation_id: -)") in binding_lines())
assert r.all_tube_ids() == [b] and closed_reasons(b) == []
r.cleanup_all()
""")


def test_refused_tube_ids_leave_the_object_not_cleaned_up(run_py):
    run_ok(run_py, """
r = p.PyTubeRegistry()
a = p.create_listening_tube("conv-a")
for bad in ("a-string", [a, 5], 12):
    try:
        r.cleanup_tubes(bad)
        raise SystemExit(f"{bad!r} was accepted")
    except TypeError:
        pass
assert r.all_tube_ids() == [a] and closed_reasons(a) == [], "nothing closed before the refusal"
# Still not marked: dropping it runs the registry drop, which forgets the tube.
del r
assert p.drop_state()[0] == "inline", p.drop_state()
assert p.PyTubeRegistry().all_tube_ids() == []
""")


def test_del_without_cleanup_forces_it_every_time_with_unknown(run_py):
    run_ok(run_py, """
r = p.PyTubeRegistry()
a = p.create_listening_tube("conv-a")
b = p.create_listening_tube("conv-b")
assert r.__del__() is None
assert r.all_tube_ids() == []
assert closed_reasons(a) == ["Unknown"] and closed_reasons(b) == ["Unknown"]
c = p.create_listening_tube("conv-c")
assert r.__del__() is None, "the flag stays false, so a second call cleans up again"
assert r.all_tube_ids() == [] and closed_reasons(c) == ["Unknown"]
warn = (30, "PyTubeRegistry.__del__ called without explicit cleanup! Consider using cleanup_all() "
            "explicitly or using a context manager. (conversation_id: -)")
end = (10, "Force cleanup complete in __del__ (runtime kept alive, conversation_id: -)")
assert wait_for(lambda: binding_lines().count(end) == 2), binding_lines()
lines = binding_lines()
assert lines.count(warn) == 2
forced = [l for l in lines if l[1].startswith("Force cleanup in __del__ - ")]
assert forced == [(30, "Force cleanup in __del__ - 2 tubes to close (conversation_id: -)"),
                  (30, "Force cleanup in __del__ - 1 tubes to close (conversation_id: -)")], forced
i = lines.index(forced[0])
assert lines[i + 1:i + 3] == [
    (10, "Force cleanup complete (actor handles all cleanup, conversation_id: -)"),
    (10, "Shutting down METRICS_COLLECTOR background tasks in __del__ (conversation_id: -)")] \\
    or lines.index((10, "Shutting down METRICS_COLLECTOR background tasks in __del__ "
                        "(conversation_id: -)")) > i, lines
""")


def test_do_force_cleanup_runs_whatever_the_flag_says(run_py):
    run_ok(run_py, """
r = p.PyTubeRegistry()
r.cleanup_all()
a = p.create_listening_tube("conv-a")
assert r.do_force_cleanup() is None
assert r.all_tube_ids() == [] and closed_reasons(a) == ["Unknown"]
assert wait_for(lambda: (30, "Force cleanup in __del__ - 1 tubes to close (conversation_id: -)")
                in binding_lines())
# On an empty registry it still logs its count, 0.
r.do_force_cleanup()
assert wait_for(lambda: (30, "Force cleanup in __del__ - 0 tubes to close (conversation_id: -)")
                in binding_lines())
""")


def test_dropping_an_uncleaned_object_forgets_every_tube_without_closing_it(run_py):
    run_ok(run_py, """
r = p.PyTubeRegistry()
other = p.PyTubeRegistry()
a = p.create_listening_tube("conv-a")
b = p.create_listening_tube("conv-b")
r.associate_conversation(a, "conv-a2")
assert sorted(other.all_tube_ids()) == sorted([a, b])
del r
assert p.drop_state()[0] == "inline", p.drop_state()
assert other.all_tube_ids() == [] and other.has_active_tubes() is False
assert other.tube_id_from_connection_id("conv-a2") is None
assert other.tube_id_from_connection_id("conv-a") is None
time.sleep(0.5)
assert closed_reasons(a) == [] and closed_reasons(b) == [], "a drop sends no channel_closed"
""")


def test_shutdown_runtime_when_none_was_running_then_a_new_one_serves(run_py):
    r = run_ok(run_py, """
r = p.PyTubeRegistry()
assert r.shutdown_runtime() is None
assert r.check_capacity()["total_creates"] == 0
assert r.cleanup_all() is None
""")
    assert "RUNTIME: " in r.stderr


def test_shutdown_runtime_ends_the_registry_actor_but_not_the_lookups(run_py):
    r = run_ok(run_py, """
r = p.PyTubeRegistry()
r.set_server_mode(True)
r.associate_conversation("some-tube", "conv-x")
assert r.shutdown_runtime() is None
assert r.tube_id_from_connection_id("conv-x") == "some-tube"
assert r.all_tube_ids() == []
for call, text in [(r.is_server_mode, "Failed to get server mode: Registry actor unavailable"),
                   (r.check_capacity, "Failed to get registry metrics: Registry actor unavailable"),
                   (lambda: r.associate_conversation("t", "c"),
                    "Failed to associate conversation: Registry actor unavailable"),
                   (lambda: r.set_server_mode(False),
                    "Failed to set server mode: Registry actor unavailable")]:
    try:
        call()
        raise SystemExit(f"{text} expected")
    except RuntimeError as e:
        assert str(e) == text, e
# The clean-up runs on the new runtime and has nothing to close.
assert r.cleanup_all() is None
""")
    assert "RUNTIME: " in r.stderr


def test_exit_with_live_tubes_and_logger_ends_cleanly(run_py):
    # Threads that forward log records into Python may be queued for the interpreter lock when
    # the interpreter begins to finalise; that must not abort the process. The race is narrow, so
    # the exit is repeated.
    for _ in range(6):
        r = run_py(PRELUDE + """
r = p.PyTubeRegistry()
tubes = [p.create_listening_tube(f"conv-{i}") for i in range(2)]
r.print_tubes_with_connections()
print("ok")
""")
        assert r.returncode == 0, r.stderr[-2000:]
        assert r.stdout.strip() == "ok"
