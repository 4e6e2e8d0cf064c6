"""What dropping a PyTubeRegistry object leaves to do. The probe installs a clean-up that only
counts its runs; each scenario runs in its own process since the runtime is process-wide."""

PRELUDE = """
import time
import velmora_qor_webrtc_probe as p
def wait_for(pred, limit=5.0):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.01)
    return False
"""


def test_drop_on_a_python_thread_runs_the_clean_up_in_place(run_py):
    r = run_py(PRELUDE + """
r = p.PyTubeRegistry()
del r
assert p.drop_state() == ("none", 0, False), p.drop_state()
p.install_drop_probe()
r = p.PyTubeRegistry()
del r
assert p.drop_state() == ("inline", 1, False), p.drop_state()
print("ok")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_explicitly_cleaned_object_leaves_nothing_to_do(run_py):
    r = run_py(PRELUDE + """
p.install_drop_probe()
r = p.PyTubeRegistry()
assert p.mark_cleaned(r) is True
del r
assert p.drop_state() == ("none", 0, False), p.drop_state()
print("ok")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_drop_on_a_runtime_thread_spawns_the_clean_up(run_py):
    r = run_py(PRELUDE + """
p.install_drop_probe()
holder = [p.PyTubeRegistry()]
p.drop_on_runtime_thread(holder)
assert holder == []
assert p.drop_state()[0] == "spawned", p.drop_state()
assert wait_for(lambda: p.drop_state()[1] == 1), p.drop_state()
assert p.drop_state()[2] is True, "the clean-up runs as a task of the runtime"
print("ok")
""", timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_drop_during_interpreter_finalisation_spawns_the_clean_up(run_py):
    r = run_py(PRELUDE + """
p.install_drop_probe()
p.report_drop_at_exit()
kept_until_exit = p.PyTubeRegistry()
print("started")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["started", "drop", "at", "exit:", "spawned"], r.stdout
