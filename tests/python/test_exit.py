"""A Python program that ends while the library still delivers a stream of
events, without stopping the library first: the interpreter ends, the
library's objects are destroyed, and the process exits at once and cleanly,
every time."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import PACKAGE_ROOT, TESTS_DIR, Child, skip_without_platform

RUNS = 15
TOPIC = "pb/data.api.Tick/SHSE/600000"
BURST = 30000

# Starts the library against the platform and subscribes; the test then
# publishes a long burst of ticks. The script ends (HOW: falling off its end,
# sys.exit from the main thread, or sys.exit from the callable) once the
# first ticks of the burst are in, while the rest still streams in and the
# library's polling thread delivers them.
SCRIPT = """
import sys, threading
from vxdata.csdk import tessel

HOW = {how!r}
streaming = threading.Event()
ticks = 0

def callable_(name, payload):
    global ticks
    if name != "data.api.Tick":
        return
    ticks += 1
    if ticks == 500:
        streaming.set()
        if HOW == "exit in callable":
            print("ending", flush=True)
            sys.exit(0)

tessel.py_vxi_set_token({token!r})
tessel.py_vxi_set_serv_addr({discovery!r})
tessel.py_vxi_set_data_callback(callable_)
assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
assert tessel.py_vxi_start() == 0
print("subscribed", flush=True)
if HOW == "exit in callable":
    # A wait that the exit request of the callable ends.
    threading.Event().wait(60)
    print("the callable did not end the program", flush=True)
    sys.exit(1)
assert streaming.wait(60), "no stream"
print("ending", flush=True)
if HOW == "sys.exit":
    sys.exit(0)
"""


class Platform:
    """One stand-in platform for every run, and the number of subscriptions
    of TOPIC its broker has seen."""

    def __init__(self, standin):
        self.standin = standin
        self.subscriptions = 0


@pytest.fixture(scope="module")
def platform():
    from standin_platform import StandinPlatform
    skip_without_platform()
    with StandinPlatform() as running:
        yield Platform(running)
    # The platform process has ended: once its output is read to the end
    # (None), nothing reads it any more.
    while running.lines.get(timeout=30) is not None:
        pass
    running.process.stdout.close()


def run_while_streaming(platform, code):
    """Runs the script, bursts ticks once it has subscribed, and returns its
    status and output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS_DIR), str(PACKAGE_ROOT)]),
               PYTHONDONTWRITEBYTECODE="1")
    with subprocess.Popen([sys.executable, "-P", "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, env=env) as child:
        first = child.stdout.readline()
        burst = None
        if first.strip() == "subscribed":
            platform.subscriptions += 1
            platform.standin.wait_subscribed(TOPIC, platform.subscriptions)
            burst = threading.Thread(target=platform.standin.burst, args=(TOPIC, 0, BURST))
            burst.start()
        try:
            out, err = child.communicate(timeout=120)
        finally:
            child.kill()
            if burst is not None:
                burst.join()
    return child.returncode, first + out, err


@pytest.mark.parametrize("how", ["end of script", "sys.exit", "exit in callable"])
def test_a_program_that_ends_while_events_stream_in_exits_cleanly_at_once(platform, how):
    code = textwrap.dedent(SCRIPT).format(how=how, token=platform.standin.token,
                                          discovery=platform.standin.discovery)
    failed = []
    for run in range(RUNS):
        started = time.monotonic()
        status, out, err = run_while_streaming(platform, code)
        took = time.monotonic() - started
        if status != 0 or "ending" not in out or "Fatal Python error" in err:
            failed.append("run {}: status {}\n{}{}".format(run + 1, status, out, err[-2000:]))
        # Nothing waits for a poll period or a bound of the library's own.
        assert took < 30, "run {} took {:.1f} s".format(run + 1, took)
    assert not failed, "{} of {} runs did not end cleanly:\n{}".format(len(failed), RUNS, "\n".join(failed))


def test_a_child_forked_after_a_start_ends_with_sys_exit():
    skip_without_platform()
    child = Child("""
        import os
        platform = StandinPlatform()
        connect(platform, Events())
        assert tessel.py_vxi_start() == 0
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        try:
            print("child", wait_for_forked_child(pid), flush=True)
        finally:
            tessel.py_vxi_stop()
            platform.close()
    """)
    lines, err = child.finish_and_close()
    assert child.process.returncode == 0, err
    assert lines == ["child 0"], err


@pytest.mark.parametrize("road", ["start", "poll"])
def test_a_child_forked_inside_the_callable_ends_with_sys_exit(road):
    # The child calls nothing of the library: it ends where it is, with its
    # status, on the library's thread (after py_vxi_start) as on the main
    # thread's poll. Only the parent gets past the polling.
    skip_without_platform()
    child = Child("""
        import os
        ROAD = {road!r}
        forked = []

        def fork_once(name, payload):
            if name == "timer" and not forked:
                pid = os.fork()
                if pid == 0:
                    sys.exit(3)
                forked.append(pid)

        platform = StandinPlatform()
        connect(platform, fork_once)
        tessel.py_vxi_set_timer(10)
        until = time.monotonic() + 30
        if ROAD == "start":
            assert tessel.py_vxi_start() == 0
            while not forked and time.monotonic() < until:
                time.sleep(0.01)
        else:
            assert tessel.vxi_init() == 0
            while not forked and time.monotonic() < until:
                tessel.vxi_poll()
        print("child", wait_for_forked_child(forked[0]), flush=True)
        tessel.py_vxi_stop()
        platform.close()
    """.format(road=road))
    lines, err = child.finish_and_close()
    assert child.process.returncode == 0, err
    assert lines == ["child 3"], err
