"""Signal handlers of the host while the main thread polls (py_vxi_run, the
module attribute vxi_poll): they run while the poll waits for events and
between events; a handler that stops the library ends the run, and what a
handler raises ends the poll, with no event lost."""
import textwrap

import pytest

# A handler that the host installed with signal.signal, and what it does.
HANDLER_PRELUDE = """
import os, signal

class Raised(Exception):
    pass

def on_main_thread():
    return threading.current_thread() is threading.main_thread()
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
    result = scenario(HANDLER_PRELUDE + textwrap.dedent("""
        import ctypes, pathlib, subprocess
        ROAD = {road!r}
        TOPIC = "pb/data.api.Tick/SHSE/600000"
        _library = ctypes.CDLL(str(pathlib.Path(tessel.__file__).parent / "libvxdata.so"))
        _blocks_in_use = _library._Z21payload_blocks_in_usev
        _blocks_in_use.restype = ctypes.c_size_t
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
            assert tessel.vxi_init() == 0
            assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
            platform.wait_subscribed(TOPIC)
            platform.burst(TOPIC, 0, count)
            until = time.monotonic() + 60
            while _blocks_in_use() < count and time.monotonic() < until:
                time.sleep(0.01)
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
