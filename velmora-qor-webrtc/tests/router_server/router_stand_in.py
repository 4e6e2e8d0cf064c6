"""A loopback stand-in for the router service, for tests.

Built on the generic scriptable HTTPS server of the HTTP package's tests. On top of it, it
registers devices (P-256 keys it makes itself), hands out challenges, and checks every other
request's Challenge, Signature and Authorization headers the way the router does, recording the
verdict with the request. Scripts still decide the answers when a test queues them.

Extra commands:
  {"cmd": "new_device"}  -> {"client_id": std base64, "private_key": std base64 PKCS#8 DER}
"""

import base64
import json
import os
import sys
import threading

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "test-support"))
import https_stand_in_server as stand_in_server  # noqa: E402

CHALLENGE_PATH = "/api/device/get_challenge"


def lenient_b64(text):
    padded = text + "=" * (-len(text) % 4)
    try:
        return base64.b64decode(padded.replace("-", "+").replace("_", "/"), validate=True)
    except ValueError:
        return None


class Router(stand_in_server.StandIn):
    def __init__(self):
        super().__init__()
        self.devices = {}
        self.issued = set()
        self.device_lock = threading.Lock()

    def extra_command(self, cmd):
        if cmd.get("cmd") == "new_device":
            key = ec.generate_private_key(ec.SECP256R1())
            client_id = os.urandom(18)
            with self.device_lock:
                self.devices[client_id] = key.public_key()
            der = key.private_bytes(serialization.Encoding.DER,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
            return {"client_id": base64.b64encode(client_id).decode(),
                    "private_key": base64.b64encode(der).decode()}
        return super().extra_command(cmd)

    def verdict(self, entry):
        headers = dict(entry["headers"])
        auth = headers.get("Authorization", "")
        if not auth.startswith("VelmoraDevice "):
            return "no device authorization"
        client_id = lenient_b64(auth[len("VelmoraDevice "):])
        challenge = headers.get("Challenge")
        signature = lenient_b64(headers.get("Signature", ""))
        with self.device_lock:
            key = self.devices.get(client_id)
            known = challenge in self.issued
        if key is None:
            return "unknown device"
        if not known:
            return "challenge not issued here"
        if signature is None or "=" in headers.get("Signature", ""):
            return "signature not unpadded URL-safe base64"
        try:
            key.verify(signature, client_id + lenient_b64(challenge), ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            return "bad signature"
        return "ok"

    def respond(self, entry):
        if entry["path"] != CHALLENGE_PATH:
            entry["verdict"] = self.verdict(entry)
        response = super().respond(entry)
        if entry["path"] == CHALLENGE_PATH and 200 <= response.get("status", 200) < 300:
            with self.device_lock:
                self.issued.add(response.get("body", ""))
        return response

    def default_response(self, entry):
        if entry["path"] == CHALLENGE_PATH:
            return {"status": 200, "body": base64.b64encode(os.urandom(32)).decode()}
        if entry["verdict"] != "ok":
            return {"status": 401, "body": entry["verdict"]}
        if entry["path"] == "/api/device/relay_access_creds":
            ttl = dict(entry["query"]).get("expire-sec", "86400")
            return {"status": 200, "body": json.dumps(
                {"username": "relay-user", "password": "relay-secret", "ttl": int(ttl)})}
        return {"status": 200, "body": json.dumps({"status": "ok"})}


if __name__ == "__main__":
    stand_in_server.serve(Router())
