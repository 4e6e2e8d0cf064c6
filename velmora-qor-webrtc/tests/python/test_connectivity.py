"""The connectivity self-test from Python against coturn on port 3478 of a loopback address of its
own, with the cloud endpoints pointed at closed loopback ports: the report arrives whole, nested
records included, and its text form reads the same dictionary."""

import contextlib
import json
import os
import socket
import subprocess
import sys
import time

import pytest

import velmora_qor_webrtc as m

ADDRESS = "127.89.{}.1".format(os.getpid() % 250 + 1)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def relay():
    pidfile = "/tmp/vq-diag-py-{}.pid".format(os.getpid())
    proc = subprocess.Popen(
        ["/usr/bin/turnserver", "-n", "--lt-cred-mech", "--user", "u:p", "--realm", "test",
         "--listening-ip", ADDRESS, "--relay-ip", ADDRESS, "--listening-port", "3478",
         "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls", "--simple-log",
         "--log-file", "/dev/null", "--pidfile", pidfile],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection((ADDRESS, 3478), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "turnserver did not listen"
                time.sleep(0.05)
        yield ADDRESS
    finally:
        proc.kill()
        proc.wait(timeout=10)
        # Killed, the relay leaves its pid file behind.
        with contextlib.suppress(FileNotFoundError):
            os.remove(pidfile)


# In an interpreter of its own: the run makes a peer connection, and the stack underneath keeps
# process-wide state that a second build of the module loaded by other tests would take over.
RUN = """
import json, sys
import velmora_qor_webrtc as m
registry = m.PyTubeRegistry()
report = registry.test_webrtc_connectivity(sys.argv[1], username="u", password="p")
print(json.dumps({"report": report,
                  "text": registry.format_connectivity_results(report),
                  "detailed": registry.format_connectivity_results(report, detailed=True)}))
"""


def test_a_run_against_a_loopback_relay_and_its_text_report(relay):
    cloud = "127.0.0.1:{},127.0.0.1:{}".format(closed_port(), closed_port())
    env = dict(os.environ, VELMORA_CONNECTIVITY_CLOUD_ENDPOINTS=cloud)
    done = subprocess.run([sys.executable, "-c", RUN, relay], capture_output=True, text=True,
                          env=env, timeout=90)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    report = out["report"]

    assert report["server"] == relay
    assert report["settings"] == {"turn_only": False, "use_turn": True}
    assert report["timeout_seconds"] == 30
    assert report["dns_resolution"]["resolved_ips"] == [relay]
    cloud = report["aws_connectivity"]
    assert cloud["success"] is True and cloud["warning"] is True
    assert [e["success"] for e in cloud["endpoints_tested"]] == [False, False]
    peer = report["webrtc_peer_connection"]
    assert peer["success"] is True, peer
    assert peer["details"]["relay_candidates_count"] >= 1
    assert all(isinstance(d, dict) for d in peer["details"]["candidate_details"])
    overall = report["overall_result"]
    assert overall["success"] is True and overall["tests_run"] == 6
    assert overall["failed_tests"] == []

    text = out["text"]
    assert text == out["detailed"]
    lines = text.split("\n")
    assert lines[3] == "Server: " + relay
    assert "Tests Run: 6" in lines
    assert "PASS Webrtc Peer Connection    ({}ms)".format(peer["duration_ms"]) in lines
    assert lines[-1] == "=" * 80


MISSING_CREDENTIALS = (
    "WebRTC connectivity test failed: TURN server testing requires either vlt_config with "
    "client_version or username/password parameters")


def test_missing_credentials_raise_before_any_check():
    with pytest.raises(RuntimeError) as e:
        m.PyTubeRegistry().test_webrtc_connectivity("relay.invalid")
    assert str(e.value) == MISSING_CREDENTIALS


# The router is asked (a configuration and a version) but cannot answer: with nothing passed the
# whole run fails instead of returning a report.
ASK_ROUTER = """
import sys
import velmora_qor_webrtc as m
try:
    m.PyTubeRegistry().test_webrtc_connectivity(
        "127.0.0.1", vlt_config="not a device configuration", client_version="1.0")
    print("report")
except RuntimeError as e:
    print(e)
"""


def test_a_router_without_credentials_fails_the_whole_run():
    cloud = "127.0.0.1:{},127.0.0.1:{}".format(closed_port(), closed_port())
    env = dict(os.environ, VELMORA_CONNECTIVITY_CLOUD_ENDPOINTS=cloud,
               VQOR_ROUTER_HOST="https://127.0.0.1:{}".format(closed_port()))
    done = subprocess.run([sys.executable, "-c", ASK_ROUTER], capture_output=True, text=True,
                          env=env, timeout=90)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == MISSING_CREDENTIALS


@pytest.mark.parametrize("call, error", [
    (lambda r: r.test_webrtc_connectivity(5), TypeError),
    (lambda r: r.test_webrtc_connectivity("x", timeout_seconds=-1), OverflowError),
    (lambda r: r.test_webrtc_connectivity("x", timeout_seconds=2 ** 64), OverflowError),
    (lambda r: r.test_webrtc_connectivity("x", settings=[1]), RuntimeError),
    (lambda r: r.test_webrtc_connectivity("x", username=b"u"), TypeError),
    (lambda r: r.format_connectivity_results([]), TypeError),
    (lambda r: r.format_connectivity_results({1: "x"}), TypeError),
    (lambda r: r.format_connectivity_results({}, detailed="yes"), TypeError),
])
def test_argument_errors(call, error):
    with pytest.raises(error):
        call(m.PyTubeRegistry())


def test_a_results_key_that_is_no_str_is_named_in_the_error():
    with pytest.raises(TypeError) as e:
        m.PyTubeRegistry().format_connectivity_results({"server": "x", 1: "y"})
    assert str(e.value) == "'int' object is not an instance of 'str'"


def test_the_text_report_reads_any_dictionary_with_fallbacks():
    r = m.PyTubeRegistry()
    results = {
        "timeout_seconds": True,
        "settings": {"use_turn": True, "region": "eu", "count": 3},
        "dns_resolution": ["not", "a", "record"],
        "tcp_connectivity": {"success": False, "error": "Connection timeout"},
        "udp_binding": {"success": True, "duration_ms": 2.5, "message": "bound",
                        "error": "hidden"},
        "overall_result": {"success": False, "failed_tests": "tcp_connectivity"},
        "recommendations": "a single text",
        "suggested_cli_tests": ("one", ""),
    }
    lines = r.format_connectivity_results(results).split("\n")
    assert lines[5] == "Timeout: 1s"
    settings = lines[lines.index("Test Settings:") + 1:lines.index("Test Settings:") + 3]
    assert sorted(settings) == ["  region: eu", "  use_turn: true"]
    assert "Dns Resolution" not in "\n".join(lines)
    assert "FAIL Tcp Connectivity          (0ms)" in lines
    assert lines[lines.index("FAIL Tcp Connectivity          (0ms)") + 1] == "     No message"
    assert "     Error: Connection timeout" in lines
    assert "PASS Udp Binding               (0ms)" in lines
    assert "     Error: hidden" not in lines
    assert "TESTS FAILED" in lines and not any(l.startswith("Failed Tests") for l in lines)
    assert "IT Recommendations:" not in lines
    assert lines[-4:] == ["1. one", "2. ", "", "=" * 80]
    assert r.format_connectivity_results({"timeout_seconds": -4}).split("\n")[5] == "Timeout: 30s"


def test_the_two_methods_sit_at_their_table_places_with_their_signatures():
    names = list(vars(m.PyTubeRegistry))
    at = names.index("cleanup_stale_turn_connections")
    assert names[at + 1:at + 4] == ["test_webrtc_connectivity", "format_connectivity_results",
                                    "restart_ice"]
    test = m.PyTubeRegistry.test_webrtc_connectivity
    assert test.__text_signature__ == (
        "($self, vrelay_server, settings=None, timeout_seconds=None, vlt_config=None, "
        "client_version=None, username=None, password=None)")
    assert test.__doc__.splitlines()[:2] == [
        "Test network connectivity to vrelay server with comprehensive diagnostics",
        "Returns detailed results in JSON format for IT personnel to analyze"]
    fmt = m.PyTubeRegistry.format_connectivity_results
    assert fmt.__text_signature__ == "($self, results, detailed=False)"
    assert fmt.__doc__.splitlines()[0] == (
        "Format WebRTC connectivity test results in a human-readable format for IT personnel")
