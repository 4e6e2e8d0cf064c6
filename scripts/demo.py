"""What the module does so far: it imports, forwards its native log records into Python's
logging, runs its task runtime, and shuts the runtime down and builds it again on demand."""
import logging
import time

logging.basicConfig(level=logging.DEBUG, format="%(asctime)s %(name)-40s %(levelname)-5s %(message)s")
log = logging.getLogger("demo")

import velmora_qor_webrtc as vq

log.info("velmora_qor_webrtc %s exports %s", vq.__version__, ", ".join(vq.__all__))

vq.initialize_logger("demo", verbose=True, level=logging.DEBUG)
time.sleep(0.3)  # records travel through the logger task

log.info("switching verbose logging off")
vq.set_verbose_logging(False)
time.sleep(0.2)

log.info("shutting the runtime down (its progress goes to standard error)")
vq.shutdown_runtime_from_python()

log.info("initialising again: a new runtime starts and logging resumes on it")
vq.initialize_logger("demo-again", verbose=False)
time.sleep(0.3)
vq.shutdown_runtime_from_python()
log.info("done")
