"""Shared helpers of the Python tests: where the built package lives and how
to run Python code in a fresh interpreter (a fresh load of tessel)."""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

import vxdata
from vxdata.csdk import tessel

PACKAGE_ROOT = pathlib.Path(vxdata.__file__).resolve().parent.parent
BUILD_DIR = PACKAGE_ROOT.parent
CSDK_DIR = PACKAGE_ROOT / "vxdata" / "csdk"
TESTS_DIR = pathlib.Path(__file__).resolve().parent
# The scenario scripts find the stand-in platform program through this.
os.environ.setdefault("VXDATA_BINARY_DIR", str(BUILD_DIR))

# A runner that starts the tests in the background of a shell hands them
# SIGINT ignored, and every child would inherit that, so Ctrl-C could never
# reach the programs the tests interrupt. With a handler here, children start
# with the default and Python gives them its usual KeyboardInterrupt.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def run_python(code, path=(), timeout=60, env_extra=None, **kwargs):
    """Runs code in a new /usr/bin/python3 with path (then the built package)
    on sys.path and env_extra added to the environment; returns the finished
    process with text output."""
    env = dict(os.environ, **(env_extra or {}))
    env["PYTHONPATH"] = os.pathsep.join([str(p) for p in path] + [str(PACKAGE_ROOT)])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True,
                          text=True, timeout=timeout, **kwargs)


@pytest.fixture
def module():
    return tessel


# Helpers every scenario script starts with: the module, the stand-in
# platform, and a recorder of events that can be waited on.
SCENARIO_PRELUDE = """
import sys, threading, time
from vxdata.csdk import tessel
from standin_platform import StandinPlatform, free_port, CURRENT_TICKS

class Events:
    def __init__(self):
        self.items = []
        self.cond = threading.Condition()

    def __call__(self, name, payload):
        with self.cond:
            self.items.append((name, payload))
            self.cond.notify_all()

    def of(self, name):
        with self.cond:
            return [payload for kind, payload in self.items if kind == name]

    def wait_for(self, name, count=1, timeout=20):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.of(name)) >= count, timeout):
                raise TimeoutError("{} {!r} events, saw {}".format(count, name, self.items[-5:]))
            return self.of(name)

def connect(platform, events):
    tessel.py_vxi_set_token(platform.token)
    tessel.py_vxi_set_serv_addr(platform.discovery)
    tessel.py_vxi_set_data_callback(events)
"""


@pytest.fixture
def scenario():
    """Runs a scenario script (after the prelude) in a fresh interpreter and
    returns the finished process; skipped without the stand-in platform."""
    from standin_platform import available
    if not available():
        pytest.skip("the stand-in platform program was not built")

    def run(code, timeout=90, **kwargs):
        return run_python(SCENARIO_PRELUDE + textwrap.dedent(code), path=[TESTS_DIR],
                          timeout=timeout, **kwargs)
    return run
