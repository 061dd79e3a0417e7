"""Shared helpers of the Python tests: where the built package lives and how
to run Python code in a fresh interpreter (a fresh load of tessel)."""
import os
import pathlib
import queue
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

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

def wait_for_forked_child(pid, timeout=30):
    # Its exit code, or None when it had not ended in time (it is killed).
    import os, signal
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(code)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None
"""


def skip_without_platform():
    """Skips the calling test when the stand-in platform was not built."""
    from standin_platform import available
    if not available():
        pytest.skip("the stand-in platform program was not built")


@pytest.fixture
def platform_needed():
    skip_without_platform()


@pytest.fixture
def scenario():
    """Runs a scenario script (after the prelude) in a fresh interpreter and
    returns the finished process; skipped without the stand-in platform."""
    skip_without_platform()

    def run(code, timeout=90, **kwargs):
        return run_python(SCENARIO_PRELUDE + textwrap.dedent(code), path=[TESTS_DIR],
                          timeout=timeout, **kwargs)
    return run


class Child:
    """A scenario script in a fresh interpreter whose output lines are taken
    as they come, each with the time it arrived."""

    def __init__(self, code):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS_DIR), str(PACKAGE_ROOT)]),
                   PYTHONDONTWRITEBYTECODE="1")
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(
            [sys.executable, "-P", "-c", SCENARIO_PRELUDE + textwrap.dedent(code)],
            stdout=subprocess.PIPE, stderr=self.stderr, text=True, env=env)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))
        self.lines.put((time.monotonic(), None))

    def next_line(self, timeout=60):
        """(arrival time, line); the line is None once the output ended."""
        return self.lines.get(timeout=timeout)

    def interrupt(self, signum=signal.SIGINT):
        """Sends the signal (Ctrl-C by default); returns when it was sent."""
        sent = time.monotonic()
        self.process.send_signal(signum)
        return sent

    def finish(self, timeout=60):
        """Waits for the end; returns the remaining lines and standard error."""
        deadline = time.monotonic() + timeout
        lines = []
        while True:
            _, line = self.next_line(max(0.1, deadline - time.monotonic()))
            if line is None:
                break
            lines.append(line)
        self.process.wait(max(0.1, deadline - time.monotonic()))
        self.stderr.seek(0)
        return lines, self.stderr.read()

    def finish_and_close(self, timeout=60):
        """finish(), then close() whatever finish() did."""
        try:
            return self.finish(timeout)
        finally:
            self.close()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        # The reader ends at the end of the output, which the process's end
        # brings.
        self.reader.join(30)
        if not self.reader.is_alive():
            self.process.stdout.close()
        self.stderr.close()


def finish_side_by_side(children, timeout):
    """Waits for the end of every Child of the dict children, which run side
    by side; returns, under the same keys, (lines, standard error, status)."""
    results = {}
    try:
        for case, child in children.items():
            lines, err = child.finish(timeout=timeout)
            results[case] = (lines, err, child.process.returncode)
    finally:
        for child in children.values():
            child.close()
    return results
