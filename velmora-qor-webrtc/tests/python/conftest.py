import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_py():
    """Runs a snippet in a fresh interpreter: the logger and the runtime are process-wide, so each
    scenario gets its own process."""

    def run(code, env=None, timeout=60):
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=full_env,
            timeout=timeout,
        )

    return run
