"""Ending a Python program that polls: Ctrl-C, and KeyboardInterrupt or
SystemExit raised by the event callable."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import (PACKAGE_ROOT, SCENARIO_PRELUDE, TESTS_DIR, Child, finish_side_by_side,
                      skip_without_platform)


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


# Long library calls that another Python thread makes while the main thread
# polls with py_vxi_run: busy() makes the call, busy_started() tells when it is
# under way.
BUSY_CALLS = {
    # A current-tick query whose reply comes 8 seconds late.
    "current": """
        platform.set_current_reply(b"", delay_ms=8000)
        def busy():
            return tessel.py_vxi_current("SHSE.600000", "")
        def busy_started():
            return platform.calls(CURRENT_TICKS) >= 1
    """,
    # A start that waits its 10 seconds for a broker that is down.
    "start": """
        platform.ok("broker-stop")
        def busy():
            return tessel.py_vxi_start()
        def busy_started():
            return True
    """,
}

RUN_BESIDE_BUSY_CALL = """
    import logging
    warnings = []
    class Keep(logging.Handler):
        def emit(self, record):
            warnings.append(record.getMessage())
    logging.getLogger("vxdata").addHandler(Keep())

    with StandinPlatform() as platform:
        connect(platform, Events())
{case}
        assert tessel.vxi_init() == 0
        outcome = {{}}
        started = threading.Event()
        def run_busy():
            started.set()
            outcome["result"] = busy()
        worker = threading.Thread(target=run_busy)
        worker.start()
        started.wait()
        while not busy_started():
            time.sleep(0.01)
        print("polling", flush=True)
        try:
            tessel.py_vxi_run()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        worker.join()
        print(repr(outcome["result"]), warnings)
"""


def test_ctrl_c_ends_run_at_once_while_another_thread_is_in_a_long_call(platform_needed):
    # Both cases run side by side; each long call takes 8 to 10 seconds, and
    # Ctrl-C must not wait for it. The start that timed out gives -1 and one
    # warning with an empty error text.
    children = {name: Child(RUN_BESIDE_BUSY_CALL.format(
        case=textwrap.indent(textwrap.dedent(case), " " * 8))) for name, case in BUSY_CALLS.items()}
    try:
        for name, child in children.items():
            assert child.next_line()[1] == "polling", name
        time.sleep(0.3)
        sent = {name: child.interrupt() for name, child in children.items()}
        took = {}
        for name, child in children.items():
            arrived, line = child.next_line()
            took[name] = (line, round(arrived - sent[name], 1))
        results = {name: child.finish() for name, child in children.items()}
    finally:
        for child in children.values():
            child.close()
    assert all(line == "interrupted" and seconds < 4.0 for line, seconds in took.values()), took
    assert results["current"][0] == ["(0, b'') []"], results["current"]
    assert results["start"][0] == ["-1 ['error code=-1, error info=']"], results["start"]


# How the main thread waits while the library's own polling thread runs the
# callable; each wait would last 30 seconds or more.
MAIN_THREAD_WAITS = {
    "event": "threading.Event().wait(30)",
    "sleep": "time.sleep(30)",
    "lock": "held.acquire(timeout=30)",
    "queue": "queue.Queue().get(timeout=30)",
    "join": "sleeper.join(30)",
    "read": "os.read(reader, 1)",
    "recv": "quiet.recv(1)",
    "select": "select.select([reader], [], [], 30)",
}

EXIT_REQUEST_ON_THE_LIBRARY_THREAD = """
    import os, queue, select, socket
    reader, writer = os.pipe()
    quiet, peer = socket.socketpair()
    sleeper = threading.Thread(target=time.sleep, args=(30,), daemon=True)
    sleeper.start()
    with StandinPlatform() as platform:
        raised = {{}}
        def leave(name, payload):
            if name == "timer" and not raised:
                raised["at"] = time.monotonic()
                raise {exception}
        connect(platform, leave)
        assert tessel.py_vxi_start() == 0
        held = threading.Lock()
        held.acquire()
        tessel.py_vxi_set_timer(100)
        try:
            {wait}
            print("not interrupted", flush=True)
        except (KeyboardInterrupt, SystemExit) as exc:
            print(repr(exc), round(time.monotonic() - raised["at"], 1), flush=True)
"""

# A KeyboardInterrupt arrives the way Ctrl-C does, so it ends any wait, the
# system calls that Python restarts after a signal among them. A SystemExit
# ends at once the waits that run the interpreter's pending calls when a
# signal interrupts them; it reaches a main thread that sleeps, reads or
# selects only when that call returns: the interpreter interrupts those for
# its signal handlers alone.
EXIT_REQUEST_CASES = ([("KeyboardInterrupt()", wait) for wait in MAIN_THREAD_WAITS]
                      + [("SystemExit(3)", wait) for wait in ("event", "lock", "queue", "join")])


@pytest.fixture(scope="module")
def exit_requests_on_the_library_thread():
    """Runs every case side by side, each in its own interpreter."""
    skip_without_platform()
    children = {(exception, wait): Child(EXIT_REQUEST_ON_THE_LIBRARY_THREAD.format(
        exception=exception, wait=MAIN_THREAD_WAITS[wait])) for exception, wait in EXIT_REQUEST_CASES}
    yield children
    for child in children.values():
        child.close()


@pytest.mark.parametrize("exception, wait", EXIT_REQUEST_CASES)
def test_exit_request_of_the_callable_on_the_library_thread_ends_the_main_thread_wait(
        exit_requests_on_the_library_thread, exception, wait):
    child = exit_requests_on_the_library_thread[(exception, wait)]
    lines, err = child.finish()
    assert child.process.returncode == 0, err
    assert len(lines) == 1, (lines, err)
    shown, delay = lines[0].rsplit(" ", 1)
    assert shown == exception
    assert float(delay) < 3.0, "arrived after {} s".format(delay)
    assert "Exception ignored" not in err


@pytest.mark.parametrize("exception", ["KeyboardInterrupt('from the callable')", "SystemExit(4)"])
def test_exit_request_of_the_callable_ends_vxi_poll(platform_needed, exception):
    # vxi_poll raises the callable's own exception; polling may go on after it.
    child = Child("""
        with StandinPlatform() as platform:
            timers = []
            def leave(name, payload):
                if name == "timer":
                    timers.append(payload)
                    if len(timers) == 1:
                        raise {}
            connect(platform, leave)
            tessel.py_vxi_set_timer(10)
            assert tessel.vxi_init() == 0
            try:
                while True:
                    tessel.vxi_poll()
            except (KeyboardInterrupt, SystemExit) as exc:
                print(repr(exc), len(timers), flush=True)
            while len(timers) < 3:
                tessel.vxi_poll()
            print("polled on", flush=True)
            assert tessel.py_vxi_stop() == 0
    """.format(exception))
    lines, err = child.finish_and_close()
    assert child.process.returncode == 0, err
    assert lines == [exception + " 1", "polled on"]
    assert "Exception ignored" not in err


@pytest.mark.parametrize("disposition", ["SIG_IGN", "SIG_DFL"])
def test_exit_request_on_the_library_thread_comes_after_the_main_thread_wait_when_sigint_is_not_pythons(
        platform_needed, disposition):
    # No signal of the host's may wake the main thread: the request is raised
    # as soon as it runs Python code again, and SIGINT is left as it was.
    child = Child("""
        import signal
        def sigint_ignored():
            with open("/proc/self/status") as status:
                mask = next(line for line in status if line.startswith("SigIgn:")).split()[1]
            return bool(int(mask, 16) & (1 << (signal.SIGINT - 1)))
        signal.signal(signal.SIGINT, signal.{disposition})
        ignored = sigint_ignored()
        with StandinPlatform() as platform:
            def leave(name, payload):
                if name == "timer":
                    raise SystemExit(5)
            connect(platform, leave)
            assert tessel.py_vxi_start() == 0
            tessel.py_vxi_set_timer(50)
            try:
                threading.Event().wait(1)
                print("not raised", flush=True)
            except SystemExit as exc:
                print(repr(exc), flush=True)
            print(signal.getsignal(signal.SIGINT) == signal.{disposition}, sigint_ignored() == ignored)
    """.format(disposition=disposition))
    lines, err = child.finish_and_close()
    assert child.process.returncode == 0, err
    assert lines == ["SystemExit(5)", "True True"]


def test_ctrl_c_still_interrupts_after_a_wake_up_beside_a_handler_that_chains_to_tessels_hook(platform_needed):
    # The first exit request of the library thread wakes the main thread and
    # so puts tessel's SIGINT hook in front of Python's handler. A handler
    # installed afterwards that chains to the one before it (faulthandler's)
    # chains to the hook; a later wake-up must not put the hook in front of
    # that handler as well, or each Ctrl-C goes round between the two until
    # the stack overflows.
    child = Child("""
        import faulthandler, os, signal
        def exit_on_connect(name, payload):
            if name == "md-connected":
                raise SystemExit(3)
        def start_until_the_exit_request():
            # Short sleeps: Python code runs between them, which takes the
            # request whether or not a wake-up came.
            try:
                tessel.py_vxi_start()
                until = time.monotonic() + 30
                while time.monotonic() < until:
                    time.sleep(0.01)
                print("not raised", flush=True)
            except SystemExit as exc:
                print(repr(exc), flush=True)
        with StandinPlatform() as platform:
            connect(platform, exit_on_connect)
            start_until_the_exit_request()
            faulthandler.register(signal.SIGINT, file=sys.stderr, chain=True)
            start_until_the_exit_request()
            tessel.py_vxi_stop()
            try:
                os.kill(os.getpid(), signal.SIGINT)
                threading.Event().wait(30)
                print("not interrupted", flush=True)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
    """)
    lines, err = child.finish_and_close()
    assert child.process.returncode == 0, err[-2000:]
    assert lines == ["SystemExit(3)", "SystemExit(3)", "interrupted"]


# py_vxi_run on the main thread beside the library's own polling thread
# (py_vxi_start); both take the events. Says "polling" once the main thread
# has had one; a watchdog ends a run that Ctrl-C did not end.
RUN_BESIDE_A_START = """
    with StandinPlatform() as platform:
        told = []
        def record(name, payload):
            if threading.current_thread() is threading.main_thread() and not told:
                told.append(name)
                print("polling", flush=True)
        connect(platform, record)
        tessel.py_vxi_set_timer(5)
        assert tessel.py_vxi_start() == 0
        ended = threading.Event()
        def stop_late():
            if not ended.wait(30):
                print("the watchdog stopped the run", flush=True)
                tessel.py_vxi_stop()
        threading.Thread(target=stop_late, daemon=True).start()
        try:
            print("returned", tessel.py_vxi_run(), flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        ended.set()
        assert tessel.py_vxi_stop() == 0
"""


def test_ctrl_c_ends_run_beside_the_thread_of_py_vxi_start(platform_needed):
    # Several side by side: how the loop of the start thread ends beside the
    # run's differs from one to the next.
    children = [Child(RUN_BESIDE_A_START) for _ in range(4)]
    try:
        for child in children:
            assert child.next_line()[1] == "polling"
        for child in children:
            child.interrupt()
        results = [child.finish() for child in children]
    finally:
        for child in children:
            child.close()
    assert [lines for lines, _ in results] == [["interrupted"]] * len(children), results
    assert all(child.process.returncode == 0 for child in children), results


# Where the callable raises while a sys.excepthook that calls sys.exit() is
# set: on the main thread in py_vxi_run or in a loop of vxi_poll, or on the
# library's thread after py_vxi_start while the main thread waits.
EXCEPTHOOK_EXIT_ROADS = {
    "run": """
        assert tessel.vxi_init() == 0
        tessel.py_vxi_run()
    """,
    "poll": """
        assert tessel.vxi_init() == 0
        while True:
            tessel.vxi_poll()
    """,
    "start": """
        assert tessel.py_vxi_start() == 0
        threading.Event().wait(60)
    """,
}


@pytest.mark.parametrize("road", EXCEPTHOOK_EXIT_ROADS)
def test_an_excepthook_that_exits_ends_the_program_with_its_status(platform_needed, road):
    # The common idiom: the hook logs the error and exits. The program ends as
    # plain Python would, with the hook's status, after the report.
    child = Child("""
        def log_and_exit(kind, value, traceback):
            sys.__excepthook__(kind, value, traceback)
            sys.exit(7)
        sys.excepthook = log_and_exit

        with StandinPlatform() as platform:
            def fail(name, payload):
                if name == "timer":
                    raise ValueError("from the callable")
            connect(platform, fail)
            tessel.py_vxi_set_timer(10)
{road}
            print("not ended", flush=True)
    """.format(road=textwrap.indent(textwrap.dedent(EXCEPTHOOK_EXIT_ROADS[road]), " " * 12)))
    lines, err = child.finish_and_close(timeout=60)
    assert child.process.returncode == 7, err
    assert lines == []
    assert err.count("ValueError: from the callable") == 1, err


def test_ctrl_c_ends_run_while_the_report_of_the_callables_exception_blocks(platform_needed):
    # The main thread waits for the report of its callable's exception, made
    # on another thread; a hook that never returns does not keep Ctrl-C from
    # ending the run.
    child = start_child(textwrap.dedent("""
        def block(kind, value, traceback):
            print("reporting", flush=True)
            threading.Event().wait()
        sys.excepthook = block
        with StandinPlatform() as platform:
            def fail(name, payload):
                if name == "timer":
                    raise ValueError("from the callable")
            connect(platform, fail)
            tessel.py_vxi_set_timer(10)
            assert tessel.vxi_init() == 0
    """) + textwrap.indent(RUN_UNTIL_INTERRUPTED, "    "))
    out, err = interrupt_when(child, "reporting")
    assert child.returncode == 0, err
    assert out.splitlines()[-1] == "interrupted by vxdata.csdk.tessel"


# The SIGINT handler in place while the main thread runs: Python's own, or
# one of the host's.
SIGINT_HANDLERS = {
    "python": "signal.default_int_handler",
    "host": "lambda signum, frame: None",
}


@pytest.mark.parametrize("sigint", SIGINT_HANDLERS)
def test_system_exit_of_the_library_thread_comes_from_the_run_of_the_main_thread(platform_needed, sigint):
    # Both threads take the events of a burst. Once the main thread has had
    # one, the callable raises SystemExit on the library's thread; py_vxi_run
    # on the main thread then raises it, never returning normally first.
    # Several rounds, each with a new start.
    child = Child("""
        import functools, io, signal
        TOPIC = "pb/data.api.Tick/SHSE/600000"
        signal.signal(signal.SIGINT, {handler})
        write = functools.partial(print, file=io.StringIO())
        may_leave, leaving = threading.Event(), threading.Event()

        def record(name, payload):
            if threading.current_thread() is threading.main_thread():
                may_leave.set()
            elif not leaving.is_set():
                # Waits for the main thread's first event of the round, so
                # that this thread cannot take the whole burst before the
                # main thread polls.
                may_leave.wait(60)
                leaving.set()
                raise SystemExit(6)
            write(name, payload)

        with StandinPlatform() as platform:
            connect(platform, record)
            assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
            outcomes = []
            for round_ in range(20):
                may_leave.clear()
                leaving.clear()
                assert tessel.py_vxi_start() == 0
                platform.wait_subscribed(TOPIC, round_ + 1)
                burst = threading.Thread(target=platform.burst, args=(TOPIC, 0, 20000))
                burst.start()
                try:
                    outcomes.append("returned {{}}".format(tessel.py_vxi_run()))
                except SystemExit as exc:
                    outcomes.append("raised {{}}".format(exc.code))
                # A SystemExit raised only now would end the program here.
                burst.join()
            print(*outcomes, sep="\\n", flush=True)
    """.format(handler=SIGINT_HANDLERS[sigint]))
    lines, err = child.finish_and_close(timeout=120)
    assert child.process.returncode == 0, err
    assert lines == ["raised 6"] * 20, err


@pytest.mark.parametrize("request_", ["SystemExit(6)", "KeyboardInterrupt()"])
def test_an_exit_request_of_the_library_thread_waits_for_the_main_threads_callable_to_return(
        platform_needed, request_):
    # The callable on the library's thread asks to exit while the main
    # thread's callable works under a lock of its own. The request ends the
    # main thread's py_vxi_run once that callable has returned, never inside
    # it: raised at any instruction there, it could leave the lock held.
    child = Child("""
        TOPIC = "pb/data.api.Tick/SHSE/600000"
        held = threading.Lock()
        in_main_callable, requested = threading.Event(), threading.Event()
        finished = []

        def record(name, payload):
            if threading.current_thread() is threading.main_thread():
                if in_main_callable.is_set():
                    return
                with held:
                    in_main_callable.set()
                    requested.wait(60)
                    until = time.monotonic() + 0.5
                    while time.monotonic() < until:
                        pass
                    finished.append(True)
            elif not requested.is_set():
                in_main_callable.wait(60)
                requested.set()
                raise {request}

        with StandinPlatform() as platform:
            connect(platform, record)
            assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
            assert tessel.py_vxi_start() == 0
            platform.wait_subscribed(TOPIC)
            platform.burst(TOPIC, 0, 20000)
            try:
                outcome = "returned {{}}".format(tessel.py_vxi_run())
            except BaseException as exc:
                outcome = repr(exc)
            print(outcome, "callable finished", finished == [True], flush=True)
    """.format(request=request_))
    lines, err = child.finish_and_close(timeout=120)
    assert child.process.returncode == 0, err
    assert lines == ["{} callable finished True".format(request_)], err


# The waits of py_vxi_start (for its first connection, the broker being down,
# also after it joined a session whose callable is busy) and of py_vxi_stop
# (for a callable that the library's thread runs), which the library ends at
# 10 and 5 seconds: what a signal handler raises ends either at once. The
# start then leaves no session behind (none connects once the broker is
# back); the stop has ended its session (a poll after it finds the queue
# quiet once the callable returned behind it).
WAIT_ENDED_BY_A_SIGNAL = """
    import ctypes, pathlib, signal
    WAIT = {wait!r}
    _library = ctypes.CDLL(str(pathlib.Path(tessel.__file__).parent / "libvxdata.so"))
    _blocks_in_use = _library._Z21payload_blocks_in_usev
    _blocks_in_use.restype = ctypes.c_size_t

    class Raised(Exception):
        pass

    def on_sigterm(signum, frame):
        # A handler that a wait runs may call the module.
        tessel.py_vxi_set_timer(1000)
        raise Raised("SIGTERM")
    signal.signal(signal.SIGTERM, on_sigterm)
    events = Events()
    blocked, caught, returned = threading.Event(), threading.Event(), threading.Event()

    BLOCKS_ON = {{"stop": "timer", "joined start": "md-connected"}}.get(WAIT)

    def record(name, payload):
        events(name, payload)
        if name == BLOCKS_ON and not blocked.is_set():
            blocked.set()
            caught.wait(30)
            returned.set()

    with StandinPlatform() as platform:
        connect(platform, record)
        if WAIT == "stop":
            assert tessel.py_vxi_start() == 0
            tessel.py_vxi_set_timer(10)
            assert blocked.wait(30)
        elif WAIT == "joined start":
            # The session's callable is busy; once the broker is down (the
            # lost connection's event queued behind the one under way), a
            # start joins the session and waits for its connection.
            assert tessel.py_vxi_start() == 0
            assert blocked.wait(30)
            platform.ok("broker-stop")
            while _blocks_in_use() < 2:
                time.sleep(0.01)
        else:
            platform.ok("broker-stop")
        connected = len(events.of("md-connected"))
        print("waiting", flush=True)
        try:
            print("returned", (tessel.py_vxi_stop if WAIT == "stop" else tessel.py_vxi_start)(), flush=True)
        except (KeyboardInterrupt, Raised) as exc:
            print("raised", repr(exc), flush=True)
        caught.set()
        if WAIT != "start":
            assert returned.wait(30)
        if WAIT != "stop":
            platform.ok("broker-start")
        until = time.monotonic() + 20
        while tessel.vxi_poll() == 0 and time.monotonic() < until:
            pass
        print("quiet after it", time.monotonic() < until, len(events.of("md-connected")) - connected, flush=True)
        assert tessel.py_vxi_stop() == 0
"""

# What the signal raises: Ctrl-C, and a host's handler (which calls the module
# first).
WAIT_ENDING_SIGNALS = {"SIGINT": "KeyboardInterrupt()", "SIGTERM": "Raised('SIGTERM')"}
# How long each wait takes at most in the library, and the bound for the
# exception, well within it (the exception comes within about 0.1 s). A start
# that joined a session whose callable is busy stops that session without
# waiting for the callable, which a stop would wait for up to 5 seconds.
WAITS = {"start": (10, 5.0), "stop": (5, 2.5), "joined start": (10, 2.5)}


def interrupt_side_by_side(children, signal_of):
    """Sends each child (by case) its signal, signal_of(case), a moment after
    every child said "waiting"; returns by case how long the next line took
    to come after the signal, the lines from it on, standard error and the
    status."""
    results = {}
    try:
        for child in children.values():
            assert child.next_line()[1] == "waiting", child.finish()
        time.sleep(0.3)
        sent = {case: child.interrupt(signal_of(case)) for case, child in children.items()}
        for case, child in children.items():
            arrived, line = child.next_line()
            lines, err = child.finish()
            results[case] = (arrived - sent[case], [line] + lines, err, child.process.returncode)
    finally:
        for child in children.values():
            child.close()
    return results


@pytest.fixture(scope="module")
def waits_ended_by_a_signal():
    """Runs every case side by side, each in its own interpreter; the signal
    goes a moment after the wait began."""
    skip_without_platform()
    return interrupt_side_by_side({(wait, name): Child(WAIT_ENDED_BY_A_SIGNAL.format(wait=wait))
                                   for wait in WAITS for name in WAIT_ENDING_SIGNALS},
                                  lambda case: getattr(signal, case[1]))


@pytest.mark.parametrize("wait", WAITS)
@pytest.mark.parametrize("signal_name", WAIT_ENDING_SIGNALS)
def test_a_signal_handlers_exception_ends_the_wait_of_py_vxi_start_or_py_vxi_stop_at_once(
        waits_ended_by_a_signal, wait, signal_name):
    took, lines, err, status = waits_ended_by_a_signal[(wait, signal_name)]
    assert status == 0, err
    assert lines == ["raised " + WAIT_ENDING_SIGNALS[signal_name], "quiet after it True 0"], err
    assert took < WAITS[wait][1], "the exception came {:.1f} s after the signal".format(took)


# Blocking calls of the module that wait on the network or on the library:
# what each waits for (setup), the call, and what the test does after Ctrl-C
# ended it, to see that nothing was left behind: the discovery endpoint
# answers again, the query's service answers at once.
BLOCKING_CALLS = {
    # A discovery endpoint that takes connections and never answers.
    "start": ("silent_discovery()", "tessel.py_vxi_start()", "after_discovery()"),
    "vxi_init": ("silent_discovery()", "tessel.vxi_init()", "after_discovery()"),
    "get_serv_addr": ("silent_discovery()", 'tessel.py_vxi_get_serv_addr("ds-history-rpc")',
                      "after_discovery()"),
    # A current-tick query whose reply would come after 100 seconds.
    "current": ("slow_current()", 'tessel.py_vxi_current("SHSE.600000", "")', "after_current()"),
}

BLOCKING_CALL = """
    import socket
    REPLY = bytes.fromhex("0a0d0a0b") + b"SHSE.600000"

    def silent_discovery():
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        tessel.py_vxi_set_serv_addr("127.0.0.1:{{}}".format(listener.getsockname()[1]))
        return listener

    def after_discovery():
        tessel.py_vxi_set_serv_addr(platform.discovery)
        print("started", tessel.py_vxi_start(), flush=True)
        events.wait_for("md-connected")
        print("address", tessel.py_vxi_get_serv_addr("ds-history-rpc") is not None, flush=True)
        tessel.py_vxi_stop()
        print("connections", len(events.of("md-connected")), flush=True)

    def slow_current():
        platform.set_current_reply(b"", delay_ms=100000)

    def after_current():
        platform.set_current_reply(REPLY)
        print("current", tessel.py_vxi_current("SHSE.600000", "") == (0, REPLY), flush=True)

    with StandinPlatform() as platform:
        events = Events()
        connect(platform, events)
        waited_for = {setup}
        print("waiting", flush=True)
        try:
            print("returned", {call}, flush=True)
        except KeyboardInterrupt as exc:
            print("raised", repr(exc), flush=True)
        {after}
"""

# What each case prints after the interrupt.
AFTER_BLOCKING_CALL = {
    "after_discovery()": ["started 0", "address True", "connections 1"],
    "after_current()": ["current True"],
}


@pytest.fixture(scope="module")
def blocking_calls_interrupted():
    """Runs every case side by side, each in its own interpreter; Ctrl-C
    comes a moment after the call began."""
    skip_without_platform()
    return interrupt_side_by_side({name: Child(BLOCKING_CALL.format(setup=setup, call=call, after=after))
                                   for name, (setup, call, after) in BLOCKING_CALLS.items()},
                                  lambda case: signal.SIGINT)


@pytest.mark.parametrize("call", BLOCKING_CALLS)
def test_ctrl_c_ends_a_call_that_waits_on_the_network_or_the_library_at_once_and_leaves_nothing_behind(
        blocking_calls_interrupted, call):
    took, lines, err, status = blocking_calls_interrupted[call]
    assert status == 0, err
    assert lines == ["raised KeyboardInterrupt()"] + AFTER_BLOCKING_CALL[BLOCKING_CALLS[call][2]], err
    # The calls themselves would take 30 seconds and more.
    assert took < 2.5, "the exception came {:.1f} s after Ctrl-C".format(took)


# The callable of a session that a stop ended goes on behind the stop (the
# stop waited its 5 seconds for it), while the program starts a new session;
# then it asks the program to end. The request reaches the main thread, and
# stops the session that callable belongs to, which has ended already: the
# new session, which nobody stopped, goes on delivering.
OLD_CALLABLE_ASKS_TO_EXIT = """
    with StandinPlatform() as platform:
        state = {{"phase": "first session"}}
        blocked, release = threading.Event(), threading.Event()
        after = []

        def record(name, payload):
            if state["phase"] == "first session" and name == "timer":
                state["phase"] = "blocked"
                blocked.set()
                release.wait(60)
                raise {exception}
            if state["phase"] == "exit request taken" and name == "timer":
                after.append(name)

        connect(platform, record)
        tessel.py_vxi_set_timer(10)
        assert tessel.py_vxi_start() == 0
        assert blocked.wait(30)
        print("stopped", tessel.py_vxi_stop(), flush=True)
        assert tessel.py_vxi_start() == 0
        release.set()
        try:
            threading.Event().wait(30)
        except (KeyboardInterrupt, SystemExit) as exc:
            print("exit request", repr(exc), flush=True)
        state["phase"] = "exit request taken"
        until = time.monotonic() + 20
        while len(after) < 5 and time.monotonic() < until:
            time.sleep(0.01)
        print("the new session delivers", len(after) >= 5, flush=True)
        assert tessel.py_vxi_stop() == 0
"""


@pytest.mark.parametrize("exception", ["SystemExit(4)", "KeyboardInterrupt()"])
def test_an_exit_request_of_an_ended_sessions_callable_leaves_the_next_session_running(platform_needed, exception):
    child = Child(OLD_CALLABLE_ASKS_TO_EXIT.format(exception=exception))
    lines, err = child.finish_and_close(timeout=90)
    assert child.process.returncode == 0, err
    assert lines == ["stopped 0", "exit request " + exception, "the new session delivers True"], err


# The calls of the module that neither poll nor wait on the network or for a
# session, each made by the main thread again and again.
SHORT_CALLS = {
    "subscribe": 'tessel.py_vxi_subscribe("SHSE.600000", "tick", False)',
    "unsubscribe": 'tessel.py_vxi_unsubscribe("SHSE.600000", "tick")',
    "set_token": "tessel.py_vxi_set_token(platform.token)",
    "set_serv_addr": "tessel.py_vxi_set_serv_addr(platform.discovery)",
    "set_version": 'tessel.py_vxi_set_version("3.0.0", "python")',
    "set_timer": "tessel.py_vxi_set_timer(3600000)",
    "set_data_callback": "tessel.py_vxi_set_data_callback(leave)",
}
EXIT_REQUESTS = {"SystemExit": "SystemExit(5)", "KeyboardInterrupt": "KeyboardInterrupt()"}
SHORT_CALL_ROUNDS = 30

# Round after round, the callable on the library's thread asks the program to
# end while the main thread makes one short call after another. Wherever the
# request comes out, another thread's call of the module goes through at once
# afterwards, and the start of the next round, made at once, begins a session
# that delivers.
EXIT_REQUEST_DURING_SHORT_CALLS = """
    with StandinPlatform() as platform:
        asked, ticked = threading.Event(), threading.Event()
        def leave(name, payload):
            if name != "timer":
                return
            ticked.set()
            if asked.is_set():
                asked.clear()
                raise {request}
        connect(platform, leave)
        tessel.py_vxi_set_timer(10)
        faults = []
        for round_ in range({rounds}):
            assert tessel.py_vxi_start() == 0
            ticked.clear()
            if not ticked.wait(30):
                faults.append("round {{}}: the new session delivers nothing".format(round_))
                break
            asked.set()
            try:
                until = time.monotonic() + 30
                while time.monotonic() < until:
                    {call}
                faults.append("round {{}}: no exit request".format(round_))
            except {exception}:
                pass
            other = threading.Thread(target=tessel.py_vxi_set_token, args=(platform.token,), daemon=True)
            other.start()
            other.join(30)
            if other.is_alive():
                faults.append("round {{}}: another thread's call still waits".format(round_))
                break
        print("faults", faults, flush=True)
        tessel.py_vxi_stop()
"""


@pytest.fixture(scope="module")
def exit_requests_during_short_calls():
    """Runs every case side by side, each in its own interpreter."""
    skip_without_platform()
    children = {(call, exception): Child(EXIT_REQUEST_DURING_SHORT_CALLS.format(
        request=request, exception=exception, call=SHORT_CALLS[call], rounds=SHORT_CALL_ROUNDS))
        for call in SHORT_CALLS for exception, request in EXIT_REQUESTS.items()}
    return finish_side_by_side(children, timeout=300)


@pytest.mark.parametrize("exception", EXIT_REQUESTS)
@pytest.mark.parametrize("call", SHORT_CALLS)
def test_an_exit_request_of_the_library_thread_during_a_short_call_leaves_the_module_to_other_threads(
        exit_requests_during_short_calls, call, exception):
    lines, err, status = exit_requests_during_short_calls[(call, exception)]
    assert status == 0, err
    assert lines == ["faults []"], err
