"""Ending a Python program that polls: Ctrl-C, and KeyboardInterrupt or
SystemExit raised by the event callable."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import PACKAGE_ROOT, SCENARIO_PRELUDE, TESTS_DIR


def start_child(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS_DIR), str(PACKAGE_ROOT)]),
               PYTHONDONTWRITEBYTECODE="1")
    return subprocess.Popen([sys.executable, "-P", "-c", SCENARIO_PRELUDE + textwrap.dedent(code)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def interrupt_when(child, line):
    """Sends SIGINT a moment after the child printed line; returns its
    output."""
    try:
        assert child.stdout.readline().strip() == line
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return line + "\n" + out, err


RUN_UNTIL_INTERRUPTED = """
try:
    tessel.py_vxi_run()
except KeyboardInterrupt:
    print("interrupted by", tessel.__name__, flush=True)
"""


def test_ctrl_c_ends_run_with_no_events():
    child = start_child('print("polling", flush=True)\n' + RUN_UNTIL_INTERRUPTED)
    out, err = interrupt_when(child, "polling")
    assert child.returncode == 0, err
    assert out.splitlines()[-1] == "interrupted by vxdata.csdk.tessel"


@pytest.fixture
def platform_needed():
    from standin_platform import available
    if not available():
        pytest.skip("the stand-in platform program was not built")


def test_ctrl_c_ends_run_while_events_flow(platform_needed):
    child = start_child(textwrap.dedent("""
        with StandinPlatform() as platform:
            seen = []
            def busy(name, payload):
                seen.append(name)
                if seen.count("timer") == 3:
                    print("flowing", flush=True)
                sum(range(10000))
            connect(platform, busy)
            tessel.py_vxi_set_timer(10)
            assert tessel.vxi_init() == 0
    """) + textwrap.indent(RUN_UNTIL_INTERRUPTED, "    "))
    out, err = interrupt_when(child, "flowing")
    assert child.returncode == 0, err
    assert out.splitlines()[-1] == "interrupted by vxdata.csdk.tessel"


def test_system_exit_of_the_callable_ends_run_and_the_program(platform_needed):
    child = start_child("""
        with StandinPlatform() as platform:
            def leave(name, payload):
                if name == "timer":
                    sys.exit(3)
            connect(platform, leave)
            tessel.py_vxi_set_timer(10)
            assert tessel.vxi_init() == 0
            try:
                tessel.py_vxi_run()
            finally:
                print("left run", flush=True)
    """)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 3, err
    assert out == "left run\n"
    assert "Exception ignored" not in err


def test_keyboard_interrupt_of_the_callable_on_the_library_thread_reaches_the_main_thread(
        platform_needed):
    child = start_child("""
        with StandinPlatform() as platform:
            events = Events()
            def interrupt(name, payload):
                events(name, payload)
                if name == "timer":
                    raise KeyboardInterrupt
            connect(platform, interrupt)
            assert tessel.py_vxi_start() == 0
            tessel.py_vxi_set_timer(10)
            try:
                for _ in range(600):
                    time.sleep(0.05)
                print("not interrupted")
            except KeyboardInterrupt:
                # The library's loop has ended: no timer event after this one.
                time.sleep(0.3)
                print("interrupted", len(events.of("timer")), flush=True)
    """)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.split() == ["interrupted", "1"]
    assert "Exception ignored" not in err
