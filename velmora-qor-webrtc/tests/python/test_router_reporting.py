"""The router reports from Python against a loopback HTTPS stand-in for the router (its own test
CA, trusted through VELMORA_HTTP_CA_BUNDLE): connection-state posts with every token shape and
optional value, refresh_connections with the callback tokens of the registry's tubes, the
refusals that send nothing, router failures, and the instance id sent with every request."""

import collections.abc
import json
import os
import select
import subprocess
from pathlib import Path

import pytest

import velmora_qor_webrtc_probe as probe

ROUTER_SCRIPT = Path(__file__).resolve().parents[1] / "router_server" / "router_stand_in.py"
STATE_PATH = "/api/device/connect_state"
TEST_MARKER = "QA_HARNESS_DRYRUN_ON"


def make_test_ca(directory):
    ext = directory / "ext.cnf"
    ext.write_text("subjectAltName=DNS:connect.localhost,IP:127.0.0.1\n"
                   "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n")
    d = str(directory)
    for cmd in (
        ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2", "-subj",
         "/CN=router test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"],
        ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         f"{d}/server.key", "-out", f"{d}/server.csr", "-subj", "/CN=router test server"],
        ["x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
         "-CAcreateserial", "-days", "2", "-out", f"{d}/server.pem", "-extfile", str(ext)],
    ):
        subprocess.run(["/usr/bin/openssl", *cmd], check=True, capture_output=True, timeout=30)
    return f"{d}/ca.pem", f"{d}/server.pem", f"{d}/server.key"


class StandInRouter:
    """The router stand-in child process, driven by one JSON line per command."""

    def __init__(self, directory):
        self.ca, cert, key = make_test_ca(directory)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(ROUTER_SCRIPT), "--cert", cert, "--key", key],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = self._reply()["port"]

    def _reply(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        assert ready, "the router stand-in did not answer"
        return json.loads(self.proc.stdout.readline())

    def call(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return self._reply()

    def device_config(self):
        d = self.call({"cmd": "new_device"})
        return json.dumps({"clientId": d["client_id"], "privateKey": d["private_key"],
                           "hostname": f"localhost:{self.port}"})

    def state_posts(self):
        return [r for r in self.call({"cmd": "requests"})["requests"] if r["path"] == STATE_PATH]

    def fail_next_post(self, status=500):
        self.call({"cmd": "script", "path": STATE_PATH,
                   "responses": [{"status": status, "body": "router is down"}]})

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


def router_env(router):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VQOR_ROUTER_HOST", "TEST_MODE_SKIP_POST_CONNECTION_STATE", "http_proxy",
                        "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")}
    env["VELMORA_HTTP_CA_BUNDLE"] = router.ca
    return env


@pytest.fixture(scope="module")
def router(tmp_path_factory):
    stand_in = StandInRouter(tmp_path_factory.mktemp("router"))
    yield stand_in
    stand_in.stop()


@pytest.fixture
def routed(router, monkeypatch):
    """The stand-in router as this process's router, with a registered device; the records of
    earlier tests are forgotten."""
    for name, value in router_env(router).items():
        monkeypatch.setenv(name, value)
    for name in ("VQOR_ROUTER_HOST", "TEST_MODE_SKIP_POST_CONNECTION_STATE"):
        monkeypatch.delenv(name, raising=False)
    router.call({"cmd": "reset"})
    return router, router.device_config()


def header(request, name):
    values = [v for k, v in request["headers"] if k == name]
    return values[0] if values else None


class TokenSequence(collections.abc.Sequence):
    """A sequence that only the abstract base class knows as one."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


@pytest.mark.parametrize(
    "args, kwargs, body, client_version",
    [
        (("connection_open", "tok-1"), {}, {"type": "connection_open", "token": "tok-1"},
         "unknown"),
        (("connection_close", ["a", "b"]), {"client_version": "ms17.0"},
         {"type": "connection_close", "tokens": ["a", "b"]}, "ms17.0"),
        (("open_connections", ("a", "b")), {}, {"type": "open_connections", "tokens": ["a", "b"]},
         "unknown"),
        (("open_connections", []), {}, {"type": "open_connections", "tokens": []}, "unknown"),
        (("any state text", TokenSequence(["x", "x"])), {},
         {"type": "any state text", "tokens": ["x", "x"]}, "unknown"),
        (("connection_close", "tok-2", True, "ms1", 2**64 - 1, 4294967295, "high", "summary"), {},
         {"type": "connection_close", "token": "tok-2", "terminated": True,
          "recordingDuration": 2**64 - 1, "closeConnectionReason": 4294967295,
          "aiOverallRiskLevel": "high", "aiOverallSummary": "summary"}, "ms1"),
        (("connection_close", "tok-3"),
         {"is_terminated": None, "recording_duration": None, "closure_reason": None,
          "ai_overall_risk_level": None, "ai_overall_summary": None},
         {"type": "connection_close", "token": "tok-3"}, "unknown"),
        (("connection_close", "tok-4"), {"is_terminated": False, "recording_duration": 0},
         {"type": "connection_close", "token": "tok-4", "terminated": False,
          "recordingDuration": 0}, "unknown"),
    ],
)
def test_post_connection_state_sends_one_signed_report(routed, args, kwargs, body,
                                                      client_version):
    router, config = routed
    assert probe.PyTubeRegistry().post_connection_state(config, *args, **kwargs) is None
    posts = router.state_posts()
    assert len(posts) == 1
    assert posts[0]["method"] == "POST"
    assert posts[0]["verdict"] == "ok"
    assert json.loads(posts[0]["body"]) == body
    assert header(posts[0], "ClientVersion") == client_version


@pytest.mark.parametrize(
    "args, kwargs, error, message, notes",
    [
        (("s", ["a", 1]), {}, RuntimeError, "Token must be a string or list of strings", []),
        (("s", None), {}, RuntimeError, "Token must be a string or list of strings", []),
        (("s", b"ab"), {}, RuntimeError, "Token must be a string or list of strings", []),
        (("s", {"a": "b"}), {}, RuntimeError, "Token must be a string or list of strings", []),
        (("s", 5), {}, RuntimeError, "Token must be a string or list of strings", []),
        (("s", "t"), {"client_version": None}, TypeError, "'None' is not an instance of 'str'",
         ["while processing 'client_version'"]),
        (("s", "t"), {"recording_duration": -1}, OverflowError, None,
         ["while processing 'recording_duration'"]),
        (("s", "t"), {"recording_duration": 2**64}, OverflowError, None,
         ["while processing 'recording_duration'"]),
        (("s", "t"), {"closure_reason": 4294967296}, OverflowError,
         "number too large to fit in target type", ["while processing 'closure_reason'"]),
        (("s", "t"), {"closure_reason": -1}, OverflowError,
         "number too small to fit in target type", ["while processing 'closure_reason'"]),
        (("s", "t"), {"is_terminated": 1}, TypeError, "'int' object is not an instance of 'bool'",
         ["while processing 'is_terminated'"]),
        (("s", "t"), {"ai_overall_summary": 3}, TypeError,
         "'int' object is not an instance of 'str'", ["while processing 'ai_overall_summary'"]),
        ((5, "t"), {}, TypeError, "'int' object is not an instance of 'str'",
         ["while processing 'connection_state'"]),
        (("s",), {}, TypeError, "PyTubeRegistry.post_connection_state() missing 1 required "
         "positional argument: 'token'", []),
        (("s", "t"), {"reason": 1}, TypeError, "PyTubeRegistry.post_connection_state() got an "
         "unexpected keyword argument 'reason'", []),
    ],
)
def test_post_connection_state_refusals_send_nothing(routed, args, kwargs, error, message,
                                                     notes):
    router, config = routed
    with pytest.raises(error) as caught:
        probe.PyTubeRegistry().post_connection_state(config, *args, **kwargs)
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == notes
    assert router.state_posts() == []


def test_test_mode_and_an_empty_configuration_send_nothing(routed):
    router, _ = routed
    registry = probe.PyTubeRegistry()
    assert registry.post_connection_state(TEST_MARKER + "-and-more", "connection_open", "t") is None
    assert registry.post_connection_state(TEST_MARKER, "connection_open", ["t"]) is None
    empty = ("VRouter Error: VLT config is empty and not in test mode. Cannot post connection "
             "state.")
    with pytest.raises(RuntimeError) as posted:
        registry.post_connection_state("", "connection_open", "t")
    assert str(posted.value) == "Failed to post connection state: " + empty
    with pytest.raises(RuntimeError) as refreshed:
        registry.refresh_connections("", "ms1")
    assert str(refreshed.value) == "Failed to refresh connections on router: " + empty
    assert router.state_posts() == []


def test_refresh_reports_every_channel_token_of_every_tube(routed):
    router, config = routed
    registry = probe.PyTubeRegistry()
    # Tubes whose channels carry no token still add nothing; a shared token counts twice.
    probe.add_bare_tube("refresh-tube-1", "refresh-conversation-1", ["shared", None, "only-1"])
    probe.add_bare_tube("refresh-tube-2", "refresh-conversation-2", ["shared"])
    probe.add_bare_tube("refresh-tube-3", "refresh-conversation-3", [None])
    try:
        assert registry.refresh_connections(config, client_version="ms2") is None
    finally:
        for tube in ("refresh-tube-1", "refresh-tube-2", "refresh-tube-3"):
            probe.forget_tube(tube)
    posts = router.state_posts()
    assert len(posts) == 1
    body = json.loads(posts[0]["body"])
    assert list(body) == ["tokens", "type"]
    assert body["type"] == "open_connections"
    assert sorted(body["tokens"]) == ["only-1", "shared", "shared"]
    assert header(posts[0], "ClientVersion") == "ms2"
    assert posts[0]["verdict"] == "ok"


def test_refresh_without_tubes_still_reports_an_empty_list(routed):
    router, config = routed
    assert probe.PyTubeRegistry().refresh_connections(config, "ms3") is None
    posts = router.state_posts()
    assert [json.loads(p["body"]) for p in posts] == [{"tokens": [], "type": "open_connections"}]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("cfg",), {}, TypeError, "PyTubeRegistry.refresh_connections() missing 1 required "
         "positional argument: 'client_version'"),
        (("cfg", None), {}, TypeError, "'None' is not an instance of 'str'"),
        ((b"cfg", "v"), {}, TypeError, "'bytes' object is not an instance of 'str'"),
        (("cfg", "v", "w"), {}, TypeError, "PyTubeRegistry.refresh_connections() takes 2 "
         "positional arguments but 3 were given"),
    ],
)
def test_refresh_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        probe.PyTubeRegistry().refresh_connections(*args, **kwargs)
    assert str(caught.value) == message


def test_router_failures_are_raised_with_the_router_text(router, run_py):
    # A process of its own: failures count towards the process-wide router breaker.
    router.call({"cmd": "reset"})
    config = router.device_config()
    router.fail_next_post(500)
    router.fail_next_post(503)
    done = run_py(f"""
import json
import velmora_qor_webrtc_probe as p
r = p.PyTubeRegistry()
out = []
for call in (lambda: r.post_connection_state({config!r}, "connection_open", "t"),
             lambda: r.refresh_connections({config!r}, "v")):
    try:
        call()
        out.append(None)
    except RuntimeError as e:
        out.append(str(e))
print(json.dumps(out))
""", env=router_env(router))
    assert done.returncode == 0, done.stderr
    posted, refreshed = json.loads(done.stdout.strip().splitlines()[-1])
    assert posted.startswith("Failed to post connection state: VRouter Error: "), posted
    assert refreshed.startswith("Failed to refresh connections on router: VRouter Error: "), \
        refreshed
    assert len(router.state_posts()) == 2


INSTANCE_PRELUDE = """
import json
import velmora_qor_webrtc_probe as p
r = p.PyTubeRegistry()
def attempt(*args, **kwargs):
    try:
        return r.initialize_instance_id(*args, **kwargs)
    except Exception as e:
        return [type(e).__name__, str(e)]
"""


@pytest.mark.parametrize("first", [(), (None,), ("",)], ids=["no argument", "None", "empty"])
def test_an_empty_instance_id_is_stored_and_kept(router, run_py, first):
    router.call({"cmd": "reset"})
    config = router.device_config()
    done = run_py(INSTANCE_PRELUDE + f"""
steps = [attempt(*{first!r}), attempt(instance_id="instance-1"), attempt(None), attempt("")]
r.post_connection_state({config!r}, "after", "t")
print(json.dumps(steps))
""", env=router_env(router))
    assert done.returncode == 0, done.stderr
    steps = json.loads(done.stdout.strip().splitlines()[-1])
    refused = ["RuntimeError", "Instance ID already initialized"]
    assert steps == [None, refused, refused, refused]
    (post,) = router.state_posts()
    assert header(post, "InstanceId") == ""


def test_without_an_instance_id_no_header_is_sent(router, run_py):
    router.call({"cmd": "reset"})
    config = router.device_config()
    done = run_py(INSTANCE_PRELUDE + f"""
r.post_connection_state({config!r}, "before", "t")
print(json.dumps(attempt("instance-1")))
""", env=router_env(router))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) is None
    (post,) = router.state_posts()
    assert header(post, "InstanceId") is None


def test_the_first_real_instance_id_is_kept(router, run_py):
    router.call({"cmd": "reset"})
    config = router.device_config()
    done = run_py(INSTANCE_PRELUDE + f"""
steps = [attempt("instance-a"), attempt("instance-b"), attempt(5), attempt("x", "y")]
r.post_connection_state({config!r}, "after", "t")
print(json.dumps(steps))
""", env=router_env(router))
    assert done.returncode == 0, done.stderr
    steps = json.loads(done.stdout.strip().splitlines()[-1])
    assert steps == [
        None,
        ["RuntimeError", "Instance ID already initialized"],
        ["TypeError", "'int' object is not an instance of 'str'"],
        ["TypeError", "PyTubeRegistry.initialize_instance_id() takes from 0 to 1 positional "
                      "arguments but 2 were given"],
    ]
    (post,) = router.state_posts()
    assert header(post, "InstanceId") == "instance-a"


def test_refresh_logs_what_it_collected(run_py):
    # Test mode: the router client sends nothing, the collection and its log lines still happen.
    done = run_py("""
import json, logging, time
import velmora_qor_webrtc_probe as p
records = []
class Keep(logging.Handler):
    def emit(self, r):
        records.append((r.name, r.levelno, r.getMessage()))
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
p.initialize_logger("host", level=10)
p.add_bare_tube("log-tube", "log-conversation", ["t1", None])
p.PyTubeRegistry().refresh_connections("QA_HARNESS_DRYRUN_ON", "v")
end = time.time() + 5
while time.time() < end and not any("refresh_connections" in m for _, _, m in records):
    time.sleep(0.01)
print(json.dumps([r for r in records if r[0] != "velmora_qor_webrtc.logger"]))
""")
    assert done.returncode == 0, done.stderr
    # Each message ends with the source location in parentheses.
    lines = {(n, lvl, m.rsplit(" (velmora-qor-webrtc/", 1)[0])
             for n, lvl, m in json.loads(done.stdout.strip().splitlines()[-1])}
    assert ("velmora_qor_webrtc.tube", 10,
            "Collected callback tokens from 2 active channels (tube_id: log-tube, "
            "conversation_id: log-conversation, token_count: 1)") in lines, lines
    assert ("velmora_qor_webrtc.python.tube_registry_binding", 10,
            "Preparing to send refresh_connections (open_connections) connection count 1 with "
            "VLT config from Python.") in lines, lines
