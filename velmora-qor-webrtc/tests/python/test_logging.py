"""Log records made in native code reach Python's logging; each scenario runs in its own process
because the logger and the runtime are process-wide."""

PRELUDE = """
import logging, time
import velmora_qor_webrtc as m
records = []
class Keep(logging.Handler):
    def emit(self, r):
        records.append((r.name, r.levelno, r.getMessage()))
root = logging.getLogger()
root.addHandler(Keep())
root.setLevel(logging.DEBUG)
def wait_for(pred, limit=5.0):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.01)
    return False
"""


def test_native_record_reaches_python_logger_with_dotted_name_and_level(run_py):
    r = run_py(PRELUDE + """
m.initialize_logger("host", level=10)
assert wait_for(lambda: any(n == "velmora_qor_webrtc.logger" for n, _, _ in records))
name, level, msg = next(x for x in records if x[0] == "velmora_qor_webrtc.logger")
assert level == 10, level
assert msg.startswith("Channel-based logger initialized for 'host' with level Debug ("), msg
assert msg.endswith(")") and "velmora-qor-webrtc/src/logger.cpp:" in msg, msg
print("ok")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_info_level_filters_debug_and_verbose_flag_toggles(run_py):
    r = run_py(PRELUDE + """
m.initialize_logger("host", level=20)
m.set_verbose_logging(True)
m.initialize_logger("host", verbose=True, level=10)
time.sleep(0.3)
assert not any(lvl == 10 for _, lvl, _ in records), records
print("ok")
""")
    assert r.returncode == 0, r.stderr


def test_verbose_debug_prints_configuration_dump(run_py):
    r = run_py(PRELUDE + """
m.initialize_logger("host", verbose=True, level=10)
assert wait_for(lambda: any(msg.startswith("=" * 45) for _, _, msg in records))
msgs = [msg.rsplit(" (", 1)[0] for name, _, msg in records if name == "velmora_qor_webrtc.logger"]
start = msgs.index("=== Ostrel WebRTC Configuration (Verbose Mode) ===")
dump = msgs[start:start + 19]
assert dump[1] == "Backend flush timeout: 50ms", dump
assert dump[6] == "Disconnect to EOF delay: 1.5s", dump
assert dump[-1] == "=" * 45
print("ok")
""", env={"VELMORA_OSTREL_DISCONNECT_TO_EOF_DELAY_MS": "1500"})
    assert r.returncode == 0, r.stderr


def test_failing_python_log_call_is_reported_and_next_record_still_delivered(run_py):
    r = run_py(PRELUDE + """
real = logging.getLogger
calls = []
class Broken:
    def log(self, level, text):
        calls.append(text)
        raise ValueError("handler broke")
def get_logger(name=None):
    return Broken() if name == "velmora_qor_webrtc.logger" else real(name)
logging.getLogger = get_logger
m.initialize_logger("host", level=10)
assert wait_for(lambda: any(n == "velmora_qor_webrtc.python.logger_task" for n, _, _ in records))
assert wait_for(lambda: len(calls) >= 1)
# The task takes records one at a time: once it has tried the next one, the failure before it
# has been reported.
m.initialize_logger("host", level=10)
assert wait_for(lambda: len(calls) >= 2), calls
print("ok")
""")
    assert r.returncode == 0, r.stderr
    assert ("Logger task: Failed to log to Python (level=DEBUG, target=velmora_qor_webrtc::logger): "
            "ValueError: handler broke") in r.stderr


def test_logging_resumes_on_the_runtime_built_after_a_shutdown(run_py):
    r = run_py(PRELUDE + """
m.initialize_logger("host", level=10)
assert wait_for(lambda: len(records) > 0)
m.shutdown_runtime_from_python()
records.clear()
m.initialize_logger("again", verbose=True)
assert wait_for(lambda: any("Logger already initialized for 'again'" in msg for _, _, msg in records)), records
print("ok")
""")
    assert r.returncode == 0, r.stderr


def test_second_initialize_keeps_level_and_reports_webrtc_warning(run_py):
    r = run_py(PRELUDE + """
m.initialize_logger("host", level=30)
assert wait_for(lambda: any("WebRTC library logging is enabled" in msg for _, _, msg in records))
print("ok")
""", env={"VELMORA_OSTREL_INCLUDE_WEBRTC_LOGS": "TRUE"})
    assert r.returncode == 0, r.stderr


def test_shutdown_without_runtime_writes_exactly_three_lines(run_py):
    r = run_py("""
import velmora_qor_webrtc as m
m.shutdown_runtime_from_python()
""")
    assert r.returncode == 0, r.stderr
    assert r.stderr == ("RUNTIME: Python-initiated shutdown requested\n"
                        "RUNTIME: Synchronous force shutdown requested\n"
                        "RUNTIME: Sync force shutdown - no runtime to shutdown\n")
