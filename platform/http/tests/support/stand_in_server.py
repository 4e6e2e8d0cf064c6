# Where the module's router stand-in still imports the HTTPS stand-in from; the server lives in
# test-support/ now, and this name goes once the router stand-in imports it from there.
import importlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "test-support"))
sys.modules[__name__] = importlib.import_module("https_stand_in_server")
