"""The prelude of the registry scenarios that run in a process of their own: the registry, the
runtime and the logger are process-wide. `binding_lines()` lists the (level, text) records of the
registry methods' log target with the source location taken off."""

PRELUDE = """
import logging, re, time
import velmora_qor_webrtc_probe as p
records = []
class Keep(logging.Handler):
    def emit(self, r):
        records.append((r.name, r.levelno, r.getMessage()))
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
p.initialize_logger("host", level=10)
def wait_for(pred, limit=10.0):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.01)
    return False
def binding_lines():
    return [(lvl, re.sub(r" \\([^()]*:[0-9]+\\)$", "", msg)) for name, lvl, msg in list(records)
            if name == "velmora_qor_webrtc.python.tube_registry_binding"]
def closed_reasons(tube_id):
    import json
    return [json.loads(d)["close_reason"]["name"] for k, d in p.signal_kinds(tube_id)
            if k == "channel_closed"]
"""
