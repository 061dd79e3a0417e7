"""A Python program that ends while the library still delivers a stream of
events, without stopping the library first: the interpreter ends, the
library's objects are destroyed, and the process exits at once and cleanly,
every time."""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from conftest import PACKAGE_ROOT, TESTS_DIR, Child, skip_without_platform

# What every call of the module that would use the library raises in a child
# of fork() that the library refuses.
REFUSED = ("the library cannot serve a child of fork() made after it started its threads or made a gRPC "
           "call: start worker processes with the 'spawn' or 'forkserver' start method, chosen before "
           "the module is used, or exec a new program")

RUNS = 15
TOPIC = "pb/data.api.Tick/SHSE/600000"
BURST = 30000
# How long the end of the process waits for the library's polling threads
# (seconds).
EXIT_BOUND = 5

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
    status, its output, its standard error and how long it took to end once
    it said "ending" (None when it never did)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS_DIR), str(PACKAGE_ROOT)]),
               PYTHONDONTWRITEBYTECODE="1")
    with tempfile.TemporaryFile(mode="w+") as err, \
            subprocess.Popen([sys.executable, "-P", "-c", code], stdout=subprocess.PIPE,
                             stderr=err, text=True, env=env) as child:
        lines = [child.stdout.readline()]
        burst = None
        if lines[0].strip() == "subscribed":
            platform.subscriptions += 1
            platform.standin.wait_subscribed(TOPIC, platform.subscriptions)
            burst = threading.Thread(target=platform.standin.burst, args=(TOPIC, 0, BURST))
            burst.start()
        ending = None
        try:
            while lines[-1] and ending is None:
                lines.append(child.stdout.readline())
                if lines[-1].strip() == "ending":
                    ending = time.monotonic()
            child.wait(timeout=120)
            took = time.monotonic() - ending if ending is not None else None
            lines.append(child.stdout.read())
        finally:
            child.kill()
            if burst is not None:
                burst.join()
        err.seek(0)
        return child.returncode, "".join(lines), err.read(), took


@pytest.mark.parametrize("how", ["end of script", "sys.exit", "exit in callable"])
def test_a_program_that_ends_while_events_stream_in_exits_cleanly_at_once(platform, how):
    code = textwrap.dedent(SCRIPT).format(how=how, token=platform.standin.token,
                                          discovery=platform.standin.discovery)
    failed = []
    for run in range(RUNS):
        status, out, err, took = run_while_streaming(platform, code)
        if status != 0 or took is None or "Fatal Python error" in err:
            failed.append("run {}: status {}\n{}{}".format(run + 1, status, out, err[-2000:]))
        # From the program's decision to end to the end of its process:
        # only a wait for the library's own threads at the end reaches
        # EXIT_BOUND, a slow machine's exit does not.
        assert took is None or took < EXIT_BOUND, "run {} took {:.1f} s to end".format(run + 1, took)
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


# How the callable leaves a child that it forked, what the child prints, and
# its status when it was forked on the main thread (the roads "run" and
# "poll") or on the library's own thread (the road "start"): plain Python's
# child ends so once the exception has left the code of the thread that
# forked.
CHILD_ENDINGS = {
    "raise": ("RuntimeError: raised in the child", {"main": 1, "library": 0}),
    "return": ("RuntimeError: " + REFUSED,
               {"main": 1, "library": 0}),
    "sys.exit": (None, {"main": 3, "library": 0}),
    "KeyboardInterrupt": ("KeyboardInterrupt: in the child", {"main": -signal.SIGINT, "library": 0}),
}


@pytest.mark.parametrize("road", ["start", "start after logging", "run", "poll"])
def test_a_child_forked_inside_the_callable_ends_where_the_callable_leaves_it(road):
    # One child for each ending, forked on timer events one after another. No
    # child goes back into the library: none hangs, and none reports the
    # callable's exception as its parent would. A callable that logs before
    # it forks has threading note the library's thread, which becomes the
    # child's main thread: that child ends silently too.
    skip_without_platform()
    child = Child("""
        import logging, os
        ROAD, LOG = {road!r}.split(" after ")[0], {road!r}.endswith("logging")
        ENDINGS = {endings!r}
        forked = {{}}
        done = threading.Event()
        parent = os.getpid()

        def leave(ending):
            if ending == "raise":
                raise RuntimeError("raised in the child")
            if ending == "sys.exit":
                sys.exit(3)
            if ending == "KeyboardInterrupt":
                raise KeyboardInterrupt("in the child")

        def fork_each(name, payload):
            # A child that the library went on serving forks no more.
            if name != "timer" or done.is_set() or os.getpid() != parent:
                return
            ending = ENDINGS[len(forked)]
            if LOG:
                logging.getLogger("fork-test").warning("forking for %s", ending)
            pid = os.fork()
            if pid == 0:
                return leave(ending)
            # One child at a time: what they print does not interleave.
            forked[ending] = wait_for_forked_child(pid, 20)
            if len(forked) == len(ENDINGS):
                done.set()

        platform = StandinPlatform()
        connect(platform, fork_each)
        tessel.py_vxi_set_timer(10)
        if ROAD == "start":
            assert tessel.py_vxi_start() == 0
            done.wait(30)
        elif ROAD == "run":
            assert tessel.vxi_init() == 0
            threading.Thread(target=lambda: done.wait(30) and tessel.py_vxi_stop(), daemon=True).start()
            tessel.py_vxi_run()
        else:
            assert tessel.vxi_init() == 0
            until = time.monotonic() + 30
            while not done.is_set() and time.monotonic() < until:
                tessel.vxi_poll()
        for ending, status in forked.items():
            print(ending, status, flush=True)
        tessel.py_vxi_stop()
        platform.close()
    """.format(road=road, endings=list(CHILD_ENDINGS)))
    lines, err = child.finish_and_close(timeout=120)
    assert child.process.returncode == 0, err
    thread = "library" if road.startswith("start") else "main"
    assert lines == ["{} {}".format(ending, statuses[thread]) for ending, (_, statuses) in CHILD_ENDINGS.items()], err
    # A callable that returns on the library's own thread ends that thread,
    # and with it the child, as a thread that finishes.
    printed = {ending: text for ending, (text, _) in CHILD_ENDINGS.items() if text is not None}
    if road.startswith("start"):
        del printed["return"]
    assert all(err.count(text) == 1 for text in printed.values()), err
    assert "Exception ignored" not in err


@pytest.mark.parametrize("call", ["tessel.py_vxi_run()", "tessel.vxi_poll()"])
def test_a_forked_child_that_polls_gets_a_runtime_error_at_once(call):
    # A child cannot be served by the library, so its poll would wait for
    # ever or take events that were its parent's: it fails at once instead.
    skip_without_platform()
    child = Child("""
        import os
        platform = StandinPlatform()
        connect(platform, Events())
        tessel.py_vxi_set_timer(10)
        assert tessel.vxi_init() == 0
        pid = os.fork()
        if pid == 0:
            try:
                {call}
            except RuntimeError as exc:
                print(exc, file=sys.stderr, flush=True)
                os._exit(5)
            os._exit(6)
        try:
            print("child", wait_for_forked_child(pid, 20), flush=True)
        finally:
            tessel.py_vxi_stop()
            platform.close()
    """.format(call=call))
    lines, err = child.finish_and_close()
    assert child.process.returncode == 0, err
    assert lines == ["child 5"], err
    assert REFUSED in err


# Every call of the module that would use the library. The texts of the error
# codes and of the version are constant and serve a child too, and a stop
# has nothing to stop there.
CALLS_USING_THE_LIBRARY = [
    'tessel.py_vxi_current("SHSE.600000", "")',
    'tessel.py_vxi_get_serv_addr("ds-history-rpc")',
    "tessel.py_vxi_set_data_callback(Events())",
    'tessel.py_vxi_subscribe("SHSE.600000", "tick", False)',
    "tessel.py_vxi_set_token(platform.token)",
    'tessel.py_vxi_unsubscribe("SHSE.600000", "tick")',
    "tessel.py_vxi_set_serv_addr(platform.discovery)",
    "tessel.py_vxi_run()",
    "tessel.py_vxi_start()",
    'tessel.py_vxi_set_version("3.0.0", "python")',
    "tessel.py_vxi_set_timer(1000)",
    "tessel.vxi_init()",
    "tessel.vxi_poll()",
]
CONSTANT_TEXTS = {
    "tessel.py_vxi_strerror(1000)": "错误或无效的token".encode(),
    "tessel.vxi_strerror(1000)": "错误或无效的token".encode(),
    "tessel.py_vxi_get_c_version()": b"3.1.6",
    # Nothing of the child's own runs: the stop does nothing there.
    "tessel.py_vxi_stop()": 0,
}


def test_every_call_that_would_use_the_library_raises_in_a_child_forked_by_a_plain_thread():
    # One child per call, each forked by a thread of its own while the
    # parent's session runs. A call that went into the library would start
    # the library's threads in the child, which then outlive the thread that
    # forked; refused, the child ends with that thread, as in plain Python.
    skip_without_platform()
    child = Child("""
        import os
        CALLS = {calls!r}
        platform = StandinPlatform()
        connect(platform, Events())
        assert tessel.py_vxi_start() == 0
        outcomes = {{}}

        def fork_and_call(call):
            reader, writer = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(reader)
                try:
                    outcome = "returned {{!r}}".format(eval(call))
                except RuntimeError as exc:
                    outcome = str(exc)
                os.write(writer, outcome.encode())
                return
            os.close(writer)
            status = wait_for_forked_child(pid, 20)
            with os.fdopen(reader) as pipe:
                outcomes[call] = (pipe.read(), status)

        for call in CALLS:
            forking = threading.Thread(target=fork_and_call, args=(call,))
            forking.start()
            forking.join()
        for call in CALLS:
            print(call, *outcomes[call], sep=" | ", flush=True)
        tessel.py_vxi_stop()
        platform.close()
    """.format(calls=CALLS_USING_THE_LIBRARY + list(CONSTANT_TEXTS)))
    lines, err = child.finish_and_close(timeout=400)
    assert child.process.returncode == 0, err
    assert lines == (["{} | {} | 0".format(call, REFUSED) for call in CALLS_USING_THE_LIBRARY]
                     + ["{} | returned {!r} | 0".format(call, text) for call, text in CONSTANT_TEXTS.items()]), err


# Where the main thread waits in the library when a signal handler forks:
# py_vxi_run with no events, py_vxi_run between two ticks of a stream (the
# callable runs no Python code, where the handler could run), py_vxi_start's
# wait for a broker that is down, and a query whose reply is late.
STREAM = """
    assert tessel.vxi_init() == 0
    assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
    platform.wait_subscribed("pb/data.api.Tick/SHSE/600000")
    tessel.py_vxi_set_data_callback({}.__setitem__)
    streaming = threading.Thread(target=platform.burst, args=("pb/data.api.Tick/SHSE/600000", 0, 300000))
    streaming.start()
"""
WAITS_A_HANDLER_FORKS_IN = {
    "run": ("assert tessel.vxi_init() == 0", "tessel.py_vxi_run()"),
    "run while ticks stream": (STREAM, "tessel.py_vxi_run()"),
    "start": ('platform.ok("broker-stop")', "tessel.py_vxi_start()"),
    "current": ('platform.set_current_reply(b"", delay_ms=100000)', 'tessel.py_vxi_current("SHSE.600000", "")'),
}


@pytest.mark.parametrize("wait", WAITS_A_HANDLER_FORKS_IN)
def test_a_child_forked_by_a_signal_handler_during_a_wait_gets_a_runtime_error_at_once(wait):
    # The handler returns in the child, which the library cannot serve: the
    # wait it returns to raises at once there. In the parent the handler's
    # exception ends the wait. The process has used the library (a discovery)
    # before it waits, so that a signal that comes before the wait begins
    # forks a child that is refused too, and its call raises at once.
    skip_without_platform()
    prepare, call = WAITS_A_HANDLER_FORKS_IN[wait]
    child = Child("""
        import os, signal
        parent = os.getpid()
        forked = []

        class Raised(Exception):
            pass

        def fork(signum, frame):
            pid = os.fork()
            if pid != 0:
                forked.append(pid)
                raise Raised()
        signal.signal(signal.SIGUSR1, fork)

        platform = StandinPlatform()
        connect(platform, Events())
        assert tessel.py_vxi_get_serv_addr("ds-history-rpc") is not None
        streaming = None
{prepare}
        try:
            print("waiting", flush=True)
            {call}
        except RuntimeError as exc:
            print("child:", exc, file=sys.stderr, flush=True)
            os._exit(5 if os.getpid() != parent else 6)
        except Raised:
            pass
        if os.getpid() != parent:
            os._exit(7)
        print("child", wait_for_forked_child(forked[0], 20), flush=True)
        tessel.py_vxi_stop()
        if streaming is not None:
            streaming.join()
        platform.close()
    """.format(prepare=textwrap.indent(textwrap.dedent(prepare), " " * 8), call=call))
    try:
        assert child.next_line()[1] == "waiting", child.finish()
        child.interrupt(signal.SIGUSR1)
        lines, err = child.finish()
    finally:
        child.close()
    assert child.process.returncode == 0, err
    assert lines == ["child 5"], err
    assert "child: " + REFUSED in err
