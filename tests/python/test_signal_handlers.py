"""Signal handlers of the host while the main thread polls (py_vxi_run, the
module attribute vxi_poll): they run while the poll waits for events and
between events; a handler that stops the library ends the run, and what a
handler raises ends the poll, with no event lost."""
import signal
import textwrap

import pytest

from conftest import Child, finish_side_by_side, skip_without_platform

# A handler that the host installed with signal.signal, and what it does.
HANDLER_PRELUDE = """
import os, signal

class Raised(Exception):
    pass

def on_main_thread():
    return threading.current_thread() is threading.main_thread()
"""

# The payload blocks the library holds: one for each event queued or being
# handed over.
BLOCKS_PRELUDE = """
import ctypes, pathlib
_library = ctypes.CDLL(str(pathlib.Path(tessel.__file__).parent / "libvxdata.so"))
_blocks_in_use = _library._Z21payload_blocks_in_usev
_blocks_in_use.restype = ctypes.c_size_t

def queue_a_burst(platform, topic, count):
    # Starts the library, subscribes topic and waits until a burst of count
    # ticks on it is queued, before anything polls.
    assert tessel.vxi_init() == 0
    assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
    platform.wait_subscribed(topic)
    platform.burst(topic, 0, count)
    until = time.monotonic() + 60
    while _blocks_in_use() < count and time.monotonic() < until:
        time.sleep(0.01)
"""

# How the main thread's py_vxi_run ends when a signal comes while no event
# flows: (signal, what its handler does, what py_vxi_run gives).
WAITING_RUN_CASES = [
    ("SIGTERM", "tessel.py_vxi_stop()", "returned 0"),
    ("SIGTERM", "raise Raised('SIGTERM')", "raised Raised('SIGTERM')"),
    # The host's own SIGINT handler, not Python's.
    ("SIGINT", "raise Raised('SIGINT')", "raised Raised('SIGINT')"),
]


@pytest.mark.parametrize("signal_name, action, outcome", WAITING_RUN_CASES)
def test_a_handler_runs_while_the_run_waits_for_events_and_its_stop_or_exception_ends_it(
        scenario, signal_name, action, outcome):
    result = scenario(HANDLER_PRELUDE + textwrap.dedent("""
        ran = []
        def handler(signum, frame):
            ran.append(on_main_thread())
            {action}
        signal.signal(signal.{signal_name}, handler)

        with StandinPlatform() as platform:
            events = Events()
            connect(platform, events)
            assert tessel.vxi_init() == 0
            def send():
                # Nothing flows after this event: the run waits.
                events.wait_for("md-connected")
                os.kill(os.getpid(), signal.{signal_name})
            threading.Thread(target=send, daemon=True).start()
            try:
                print("returned", tessel.py_vxi_run())
            except Raised as exc:
                print("raised", repr(exc))
            print(ran, [name for name, _ in events.items])
    """).format(signal_name=signal_name, action=action), timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [outcome, "[True] ['md-connected']"]


def test_a_handler_runs_while_vxi_poll_waits_and_what_it_starts_comes_in_that_same_poll(scenario):
    # The handler sets a timer; run while the poll waits, its first event is
    # handed over by that same poll. Signals come until one came during a
    # poll.
    result = scenario(HANDLER_PRELUDE + textwrap.dedent("""
        state = {"in_poll": False, "poll": None}
        polls = []

        def handler(signum, frame):
            if state["in_poll"] and state["poll"] is None:
                state["poll"] = len(polls)
                tessel.py_vxi_set_timer(100)
        signal.signal(signal.SIGUSR1, handler)

        with StandinPlatform() as platform:
            events = Events()
            connect(platform, events)
            assert tessel.vxi_init() == 0
            while not events.of("md-connected"):
                tessel.vxi_poll()
            done = threading.Event()
            def send():
                while not done.wait(0.3):
                    os.kill(os.getpid(), signal.SIGUSR1)
            threading.Thread(target=send, daemon=True).start()
            while state["poll"] is None or len(polls) <= state["poll"]:
                state["in_poll"] = True
                status = tessel.vxi_poll()
                state["in_poll"] = False
                polls.append((status, events.items[-1][0]))
            done.set()
            print(*polls[state["poll"]])
            assert tessel.py_vxi_stop() == 0
    """), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["0 timer"]


# Sends SIGUSR1 to the process given every 2 ms, from outside it, so that the
# signals come whatever that process's threads do.
SENDER = """
import os, signal, sys, time
print("sending", flush=True)
while True:
    os.kill(int(sys.argv[1]), signal.SIGUSR1)
    time.sleep(0.002)
"""


@pytest.mark.parametrize("road", ["run", "poll"])
def test_a_handler_that_raises_during_a_run_of_events_ends_the_poll_with_no_event_lost(scenario, road):
    result = scenario(HANDLER_PRELUDE + BLOCKS_PRELUDE + textwrap.dedent("""
        import subprocess
        ROAD = {road!r}
        TOPIC = "pb/data.api.Tick/SHSE/600000"
        count = 20000
        last = str(count - 1).encode()

        # Armed while a poll runs, it raises once and disarms itself, so that
        # each exception it raises is the one a poll call ends with.
        armed, raised = [False], [0]
        def handler(signum, frame):
            if armed[0]:
                armed[0] = False
                raised[0] += 1
                raise Raised()
        signal.signal(signal.SIGUSR1, handler)

        ticks = []
        def record(name, payload):
            if name != "data.api.Tick":
                return
            # First: once the callable's code began, the event is its own.
            ticks.append(payload)
            sum(range(2000))
            if payload == last:
                tessel.py_vxi_stop()

        with StandinPlatform() as platform:
            connect(platform, record)
            queue_a_burst(platform, TOPIC, count)
            sender = subprocess.Popen([sys.executable, "-c", {sender!r}, str(os.getpid())],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            assert sender.stdout.readline() == "sending\\n"
            caught = 0
            try:
                while not ticks or ticks[-1] != last:
                    try:
                        armed[0] = True
                        if ROAD == "run":
                            tessel.py_vxi_run()
                        else:
                            tessel.vxi_poll()
                        armed[0] = False
                    except Raised:
                        caught += 1
            finally:
                armed[0] = False
                sender.kill()
                sender.communicate()
        print(caught == raised[0], caught > 0, ticks == [str(n).encode() for n in range(count)])
    """).format(road=road, sender=SENDER), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "True"]
    assert "Exception ignored" not in result.stderr


@pytest.mark.parametrize("road", ["run", "poll"])
def test_a_handler_due_when_an_event_comes_runs_before_a_callable_written_in_c_gets_it(scenario, road):
    # The signal comes while the poll waits, just before an event: its
    # handler runs before that event is handed over, not inside the callable
    # (print runs due handlers), and the event still reaches the callable.
    result = scenario(HANDLER_PRELUDE + BLOCKS_PRELUDE + textwrap.dedent("""
        import functools, io
        ROAD = {road!r}
        TOPIC = "pb/data.api.Tick/SHSE/600000"
        rounds = 3

        def handler(signum, frame):
            raise Raised()
        signal.signal(signal.SIGUSR1, handler)
        sink = io.StringIO()
        expired = threading.Event()

        def line_of(payload):
            return "data.api.Tick {{!r}}\\n".format(payload)

        def signal_then_publish(platform, n):
            # Once the marker is delivered, the poll waits for the next event.
            platform.publish(TOPIC, b"marker %d" % n)
            until = time.monotonic() + 30
            while not sink.getvalue().endswith(line_of(b"marker %d" % n)):
                if time.monotonic() > until:
                    expired.set()
                    tessel.py_vxi_stop()
                    return
                time.sleep(0.005)
            os.kill(os.getpid(), signal.SIGUSR1)
            platform.publish(TOPIC, b"%d" % n)

        with StandinPlatform() as platform:
            connect(platform, functools.partial(print, file=sink))
            assert tessel.vxi_init() == 0
            assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
            platform.wait_subscribed(TOPIC)
            caught = 0
            for n in range(rounds):
                sender = threading.Thread(target=signal_then_publish, args=(platform, n))
                sender.start()
                try:
                    while not expired.is_set():
                        if ROAD == "run":
                            tessel.py_vxi_run()
                        else:
                            tessel.vxi_poll()
                except Raised:
                    caught += 1
                sender.join()
            while _blocks_in_use() > 0:
                tessel.vxi_poll()
            assert tessel.py_vxi_stop() == 0
        ticks = [line for line in sink.getvalue().splitlines() if line.startswith("data.api.Tick ")]
        expected = [line_of(p).strip() for n in range(rounds) for p in (b"marker %d" % n, b"%d" % n)]
        print(caught, ticks == expected)
    """).format(road=road), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["3", "True"], result.stderr
    assert "Exception ignored" not in result.stderr


# The signals that end a poll in the cases below: Ctrl-C, which Python's own
# handler turns into KeyboardInterrupt, and a host's handler that raises.
ENDING_SIGNALS = {
    "SIGINT": "KeyboardInterrupt()",
    "SIGTERM": "Raised('SIGTERM')",
}

# Polls on the main thread (ROAD "run" or "poll") until a signal ends the poll;
# a watchdog ends a poll that no signal ends, so that such a failure shows.
POLL_UNTIL_A_SIGNAL_ENDS_IT = """
def on_sigterm(signum, frame):
    raise Raised("SIGTERM")
signal.signal(signal.SIGTERM, on_sigterm)

def poll_until_ended():
    ended, expired = threading.Event(), threading.Event()
    def stop_late():
        if not ended.wait(30):
            expired.set()
            print("the watchdog stopped the poll", flush=True)
            tessel.py_vxi_stop()
    threading.Thread(target=stop_late, daemon=True).start()
    try:
        if ROAD == "run":
            print("returned", tessel.py_vxi_run(), flush=True)
        else:
            while not expired.is_set():
                tessel.vxi_poll()
    except (KeyboardInterrupt, Raised) as exc:
        print("raised", repr(exc), flush=True)
    ended.set()
"""


def run_until_signalled(code, signal_name):
    """Runs the scenario, sends the signal (None: none) once it printed
    "ready", and returns its remaining output lines and standard error."""
    child = Child(HANDLER_PRELUDE + POLL_UNTIL_A_SIGNAL_ENDS_IT + textwrap.dedent(code))
    try:
        assert child.next_line()[1] == "ready", child.finish()
        if signal_name is not None:
            child.interrupt(getattr(signal, signal_name))
        lines, err = child.finish()
    finally:
        child.close()
    assert child.process.returncode == 0, err
    return lines, err


@pytest.mark.parametrize("road", ["run", "poll"])
@pytest.mark.parametrize("signal_name", ENDING_SIGNALS)
def test_a_signal_ends_the_poll_while_the_callable_raises_on_every_event(road, signal_name):
    # Each exception of the callable is reported, and the polling goes on
    # until the signal ends it.
    lines, err = run_until_signalled("""
        ROAD = {road!r}
        # Standard error written in Python code, as by a host that sends it
        # to its log: a report of the callable's exception runs Python code.
        class Relay:
            def __init__(self, stream):
                self.stream = stream
            def write(self, text):
                return self.stream.write(text)
            def flush(self):
                self.stream.flush()
        sys.stderr = Relay(sys.stderr)
        failures = []
        def failing(name, payload):
            failures.append(name)
            if len(failures) == 20:
                print("ready", flush=True)
            raise ValueError("event " + name)

        with StandinPlatform() as platform:
            connect(platform, failing)
            assert tessel.vxi_init() == 0
            # Events enough that the signal comes while they still flow.
            topic = "pb/data.api.Tick/SHSE/600000"
            assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
            platform.wait_subscribed(topic)
            platform.burst(topic, 0, 5000)
            poll_until_ended()
            assert tessel.py_vxi_stop() == 0
    """.format(road=road), signal_name)
    assert lines == ["raised " + ENDING_SIGNALS[signal_name]], err
    assert "ValueError: event " in err


# A second poll beside py_vxi_run on the main thread: a Python thread that
# loops on vxi_poll, or the callable on the thread of py_vxi_start that polls
# again from inside an event.
SECOND_POLLS = {
    "thread": """
        def poll_beside():
            while not finished.is_set():
                tessel.vxi_poll()
        threading.Thread(target=poll_beside, daemon=True).start()
    """,
    "nested on a start thread": """
        assert tessel.py_vxi_start() == 0
    """,
}


@pytest.mark.parametrize("second", SECOND_POLLS)
def test_a_handlers_exception_ends_the_run_of_the_main_thread_while_a_second_thread_polls(second):
    # SIGINT is left out: py_vxi_run's own SIGINT watch ends such a run.
    lines, err = run_until_signalled("""
        ROAD = "run"
        finished = threading.Event()
        seen, nesting = set(), threading.local()
        def record(name, payload):
            seen.add("main" if on_main_thread() else "other")
            if {nest} and not on_main_thread() and not getattr(nesting, "inside", False):
                nesting.inside = True
                tessel.vxi_poll()
                nesting.inside = False
                seen.add("nested")
            if seen >= {{"main", {other!r}}} and not finished.is_set():
                finished.set()
                print("ready", flush=True)

        with StandinPlatform() as platform:
            connect(platform, record)
            tessel.py_vxi_set_timer(2)
            assert tessel.vxi_init() == 0
            {second}
            poll_until_ended()
            finished.set()
            assert tessel.py_vxi_stop() == 0
    """.format(second=textwrap.indent(textwrap.dedent(SECOND_POLLS[second]), " " * 12).strip(),
               nest=second != "thread", other="other" if second == "thread" else "nested"), "SIGTERM")
    assert lines == ["raised Raised('SIGTERM')"], err


# The callables of the run below: written in C (print runs no Python code) or
# in Python. Each writes one line per event to the sink.
LINE_CALLABLES = {
    "C": "functools.partial(print, file=sink)",
    "Python": "lambda name, payload: print(name, payload, file=sink)",
}


@pytest.mark.parametrize("kind", LINE_CALLABLES)
def test_a_handlers_exception_ends_the_run_alone_and_polling_on_gets_every_tick_and_timer(scenario, kind):
    # The exception comes mid-burst. Only the Python call ends: the live feed
    # stays connected, the timer worker goes on and ticks keep queuing, so the
    # rest of the burst, published once the exception was raised, reaches the
    # polls that follow.
    result = scenario(HANDLER_PRELUDE + textwrap.dedent("""
        import functools, io
        TOPIC = "pb/data.api.Tick/SHSE/600000"
        count = 20000
        sink = io.StringIO()
        raised, published = threading.Event(), threading.Event()

        def handler(signum, frame):
            if not raised.is_set():
                raised.set()
                raise Raised("mid-burst")
        signal.signal(signal.SIGUSR1, handler)

        def lines(kind, first=0):
            return [line for line in sink.getvalue().splitlines()[first:] if line.startswith(kind)]

        def publish():
            platform.burst(TOPIC, 0, count // 2)
            raised.wait(60)
            platform.burst(TOPIC, count // 2, count - count // 2)
            published.set()

        def signal_mid_burst():
            # Some 2,000 ticks in.
            while sink.tell() < 40000:
                time.sleep(0.002)
            os.kill(os.getpid(), signal.SIGUSR1)

        with StandinPlatform() as platform:
            connect(platform, {callable_})
            tessel.py_vxi_set_timer(20)
            assert tessel.vxi_init() == 0
            assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
            platform.wait_subscribed(TOPIC)
            threading.Thread(target=publish, daemon=True).start()
            threading.Thread(target=signal_mid_burst, daemon=True).start()
            try:
                print("returned", tessel.py_vxi_run())
            except Raised as exc:
                print("raised", repr(exc))
            at_raise = sink.getvalue().count("\\n")
            expected = ["data.api.Tick {{!r}}".format(str(n).encode()) for n in range(count)]
            check_at, until = 0, None
            while True:
                tessel.vxi_poll()
                now = time.monotonic()
                if now < check_at:
                    continue
                check_at = now + 0.2
                if lines("data.api.Tick") == expected and lines("timer", at_raise):
                    break
                if until is None and published.is_set():
                    until = now + 30
                if until is not None and now > until:
                    break
            ticks = lines("data.api.Tick")
            print(len(ticks), ticks == expected, len(lines("timer", at_raise)) > 0)
            assert tessel.py_vxi_stop() == 0
    """).format(callable_=LINE_CALLABLES[kind]), timeout=180)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["raised Raised('mid-burst')", "20000 True True"], result.stderr
    assert "Exception ignored" not in result.stderr


def test_a_handlers_exception_ends_the_run_within_a_second_beside_a_nested_poll_on_a_start_thread():
    # The library's thread stays inside its event (a nested poll) until the
    # main thread has caught the exception; the run neither waits for that
    # callable nor stops the library's thread, which goes on delivering.
    child = Child(HANDLER_PRELUDE + textwrap.dedent("""
        def on_sigterm(signum, frame):
            raise Raised("SIGTERM")
        signal.signal(signal.SIGTERM, on_sigterm)
        caught, nesting = threading.Event(), threading.Event()
        after_catch = []

        def record(name, payload):
            if on_main_thread():
                return
            if caught.is_set():
                after_catch.append(name)
            if nesting.is_set():
                return
            nesting.set()
            print("nesting", flush=True)
            until = time.monotonic() + 30
            while not caught.is_set() and time.monotonic() < until:
                tessel.vxi_poll()

        with StandinPlatform() as platform:
            connect(platform, record)
            tessel.py_vxi_set_timer(5)
            assert tessel.py_vxi_start() == 0
            try:
                print("returned", tessel.py_vxi_run(), flush=True)
            except Raised as exc:
                print("raised", repr(exc), flush=True)
            caught.set()
            until = time.monotonic() + 30
            while not after_catch and time.monotonic() < until:
                time.sleep(0.01)
            print("the library's thread went on", bool(after_catch), flush=True)
            assert tessel.py_vxi_stop() == 0
    """))
    try:
        assert child.next_line()[1] == "nesting", child.finish()
        sent = child.interrupt(signal.SIGTERM)
        arrived, line = child.next_line()
        lines, err = child.finish()
    finally:
        child.close()
    assert child.process.returncode == 0, err
    assert [line] + lines == ["raised Raised('SIGTERM')", "the library's thread went on True"], err
    assert arrived - sent < 1.0, "arrived after {:.2f} s".format(arrived - sent)


def test_a_nested_run_that_fails_as_it_starts_leaves_the_outer_run_to_its_exception():
    # The signal comes as the nested py_vxi_run starts, and no Python code
    # runs in between: the callable chains C functions, and signal.getsignal,
    # which the module's code might call, is the C function it wraps. The
    # handler's exception ends the nested run at once, the callable passes it
    # on, and it ends the outer run. A watchdog ends a run that it did not end.
    lines, err = run_until_signalled("""
        import _signal, _thread, functools, operator
        ROAD = "run"
        signal.getsignal = _signal.getsignal
        nested = []
        signal_then_run = [functools.partial(_thread.interrupt_main, signal.SIGTERM), tessel.py_vxi_run]

        def nest(name, payload):
            if name == "timer" and not nested:
                nested.append(name)
                list(map(operator.call, signal_then_run))

        with StandinPlatform() as platform:
            connect(platform, nest)
            tessel.py_vxi_set_timer(10)
            assert tessel.vxi_init() == 0
            print("ready", flush=True)
            poll_until_ended()
            print(nested, flush=True)
            assert tessel.py_vxi_stop() == 0
    """, None)
    assert lines == ["raised Raised('SIGTERM')", "['timer']"], err


# How the second of two signals whose handlers raise comes while py_vxi_run
# delivers a stream of ticks, and what reaches the program, each exception
# with its context. "with the first": both are due at once, between two
# events; the handler of the second runs at the program's first instruction
# after the first exception, as in plain Python. "while the callable runs":
# it comes once the first ended the run, while the callable takes the event
# under way, where its handler runs; its exception takes the place of the
# first, as one raised while another is handled.
SECOND_SIGNALS = {
    "with the first": ["Raised('A') after None", "then Raised('B') after Raised('A')"],
    "while the callable runs": ["Raised('B') after Raised('A')"],
}


@pytest.mark.parametrize("second", SECOND_SIGNALS)
def test_each_of_two_handlers_that_raise_runs_at_once_and_its_exception_reaches_the_program(scenario, second):
    # Another thread trips the signals in one C call, which also reads how
    # many events are left: while it holds the interpreter lock the run
    # stands at one of its switch points, so with events left the handlers
    # run there and the callable gets the event under way. Only when the
    # whole burst went by before the thread got the lock (a machine too busy
    # to run it) do they run where the run waits for events, with no event
    # to follow: then "while the callable runs" has no callable to run, and
    # the program gets the first exception alone.
    result = scenario(HANDLER_PRELUDE + BLOCKS_PRELUDE + textwrap.dedent("""
        import _thread, functools, io, operator
        SECOND = {second!r}
        TOPIC = "pb/data.api.Tick/SHSE/600000"
        count = 100000
        sink = io.StringIO()
        ran = []
        # Read under the interpreter lock: the function is called without
        # letting go of it.
        _left = ctypes.PyDLL(_library._name)._Z21payload_blocks_in_usev
        _left.restype = ctypes.c_size_t

        def on_signal(signum, frame):
            name = "A" if signum == signal.SIGUSR1 else "B"
            ran.append(name)
            raise Raised(name)
        signal.signal(signal.SIGUSR1, on_signal)
        signal.signal(signal.SIGTERM, on_signal)

        def python_code(name, payload):
            if SECOND == "while the callable runs" and ran == ["A"]:
                _thread.interrupt_main(signal.SIGTERM)
            sum(range(100))

        tripped = []
        def send():
            # Some 2,000 ticks in. The callable so far runs no Python code,
            # so this thread takes the interpreter lock only at the run's
            # switch points between two events.
            while _blocks_in_use() > count - 2000:
                time.sleep(0.002)
            signals = [signal.SIGUSR1, signal.SIGTERM] if SECOND == "with the first" else [signal.SIGUSR1]
            calls = [functools.partial(setattr, tessel, "f", python_code)]
            calls += [functools.partial(_thread.interrupt_main, signum) for signum in signals]
            tripped.append(list(map(operator.call, calls + [_left]))[-1])

        with StandinPlatform() as platform:
            connect(platform, functools.partial(print, file=sink))
            queue_a_burst(platform, TOPIC, count)
            threading.Thread(target=send, daemon=True).start()
            first = then = None
            try:
                try:
                    tessel.py_vxi_run()
                except Raised as exc:
                    first = exc
                    until = time.monotonic() + 20
                    while SECOND == "with the first" and len(ran) < 2 and time.monotonic() < until:
                        time.sleep(0.01)
            except Raised as exc:
                then = exc
            print("mid-stream" if tripped[0] >= 2 else "after the stream", flush=True)
            for exc, line in ((first, "{{!r}} after {{!r}}"), (then, "then {{!r}} after {{!r}}")):
                if exc is not None:
                    print(line.format(exc, exc.__context__), flush=True)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            assert tessel.py_vxi_stop() == 0
    """).format(second=second), timeout=120)
    assert result.returncode == 0, result.stderr
    when, *lines = result.stdout.splitlines()
    if when == "after the stream" and second == "while the callable runs":
        assert lines == ["Raised('A') after None"], result.stderr
    else:
        assert lines == SECOND_SIGNALS[second], (when, result.stderr)
    assert "Exception ignored" not in result.stderr


# A handler that waits for other threads which call the module, run while
# the main thread waits in a call of the module: the common idiom "stop the
# workers and join them in the SIGTERM handler", and handlers that start a
# worker and wait for it in the usual ways. No such wait waits for the end
# of the main thread's call.
WORKERS_PRELUDE = """
import os, queue, signal, socket
REPLY = bytes.fromhex("0a0d0a0b") + b"SHSE.600000"

class Stopped(Exception):
    pass

def silent_broker(platform):
    # A broker that takes the library's connection and never answers.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(30)
    platform.ok("service ds-live-sub 127.0.0.1:{}".format(listener.getsockname()[1]))
    return listener

results = []
def call_and_keep():
    results.append(call_once())

stopping = threading.Event()
running = []
def start_running_workers(count=2):
    for _ in range(count):
        began = threading.Event()
        def keep_calling(began=began):
            began.set()
            while True:
                call_and_keep()
                if stopping.wait(0.02):
                    break
        running.append(threading.Thread(target=keep_calling, daemon=True))
        running[-1].start()
        began.wait()

def join_the_running_workers():
    stopping.set()
    for worker in running:
        worker.join(30)
    return not any(worker.is_alive() for worker in running)

def join_a_new_worker():
    worker = threading.Thread(target=call_and_keep, daemon=True)
    worker.start()
    worker.join(30)
    return not worker.is_alive()

def get_from_a_queue():
    answers = queue.Queue()
    threading.Thread(target=lambda: answers.put(call_and_keep()), daemon=True).start()
    try:
        answers.get(timeout=30)
        return True
    except queue.Empty:
        return False

def wait_for_an_event():
    done = threading.Event()
    threading.Thread(target=lambda: (call_and_keep(), done.set()), daemon=True).start()
    return done.wait(30)
"""

# Where the main thread waits: (what makes the wait long, the call, what
# tells that the call waits on the network). The query's reply comes after
# 100 seconds, and later queries are answered at once; the start's broker
# takes the connection and never answers; the discovery, which a worker's
# query needs too, is answered after 3 seconds (the worker waits for the
# discovery call, never for the main thread's handler to return).
MAIN_THREAD_CALLS = {
    "current": ('platform.set_next_current_reply(b"", delay_ms=100000)',
                'tessel.py_vxi_current("SHSE.600000", "")',
                "while platform.calls(CURRENT_TICKS) < 1: time.sleep(0.01)"),
    "start": ("listener = silent_broker(platform)", "tessel.py_vxi_start()", "listener.accept()"),
    "discovery": ("platform.delay_next_discovery(3000)", 'tessel.py_vxi_get_serv_addr("ds-history-rpc")',
                  'while platform.calls("/discovery.api.DiscoveryService/GetServices") < 1: time.sleep(0.01)'),
}
WORKER_CALLS = {
    "subscribe": ('tessel.py_vxi_subscribe("SHSE.600000", "tick", False)', 0),
    "current": ('tessel.py_vxi_current("SHSE.600000", "")', (0, b"\n\r\n\x0bSHSE.600000")),
}
HANDLER_WAITS = {
    "join the running workers": "join_the_running_workers",
    "join a new worker": "join_a_new_worker",
    "get from a queue": "get_from_a_queue",
    "wait for an event": "wait_for_an_event",
}
HANDLER_WAIT_CASES = ([(main, worker, "join the running workers") for main in MAIN_THREAD_CALLS
                       for worker in WORKER_CALLS]
                      + [("current", "current", "join a new worker"),
                         ("start", "subscribe", "get from a queue"),
                         ("current", "subscribe", "wait for an event"),
                         ("discovery", "current", "wait for an event")])

HANDLER_WAITS_FOR_WORKERS = """
    def call_once():
        return {worker_call}

    def on_sigterm(signum, frame):
        print("workers ended", {handler_wait}(), flush=True)
        raise Stopped()
    signal.signal(signal.SIGTERM, on_sigterm)

    def signal_once_the_call_waits():
        {under_way}
        if {handler_wait!r} == "join_the_running_workers":
            start_running_workers()
        os.kill(os.getpid(), signal.SIGTERM)

    with StandinPlatform() as platform:
        connect(platform, Events())
        platform.set_current_reply(REPLY)
        {prepare}
        threading.Thread(target=signal_once_the_call_waits, daemon=True).start()
        try:
            print("returned", {call}, flush=True)
        except Stopped as exc:
            print("raised", repr(exc), flush=True)
        stopping.set()
        print("every call gave", set(map(repr, results)), flush=True)
        assert tessel.py_vxi_stop() == 0
"""


@pytest.fixture(scope="module")
def handlers_that_wait_for_workers():
    """Runs every case side by side, each in its own interpreter."""
    skip_without_platform()
    children = {}
    for main, worker, wait in HANDLER_WAIT_CASES:
        prepare, call, under_way = MAIN_THREAD_CALLS[main]
        children[(main, worker, wait)] = Child(HANDLER_PRELUDE + WORKERS_PRELUDE + textwrap.dedent(
            HANDLER_WAITS_FOR_WORKERS).format(worker_call=WORKER_CALLS[worker][0], handler_wait=HANDLER_WAITS[wait],
                                              under_way=under_way, prepare=prepare, call=call))
    return finish_side_by_side(children, timeout=300)


@pytest.mark.parametrize("main, worker, wait", HANDLER_WAIT_CASES)
def test_a_handler_that_waits_for_workers_calling_the_module_never_waits_for_the_main_threads_call(
        handlers_that_wait_for_workers, main, worker, wait):
    lines, err, status = handlers_that_wait_for_workers[(main, worker, wait)]
    assert status == 0, err
    assert lines == ["workers ended True", "raised Stopped()",
                     "every call gave {}".format({repr(WORKER_CALLS[worker][1])})], err
