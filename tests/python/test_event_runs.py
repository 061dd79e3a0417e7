"""Runs of events that reach the callable back to back: the polling thread
keeps the interpreter lock from one event to the next, and still lets other
Python threads run, lets go of the lock when the library waits, stops when
the callable stops the library, and keeps one Python thread state for its
whole life, released on that thread before it ends. Each scenario runs on the
roads of polling: the library's own thread (py_vxi_start), two such threads
taking turns (py_vxi_start twice), a Python thread in py_vxi_run and, where it
matters, a thread of the host that Python did not start."""
import textwrap

import pytest

ROADS = ["start", "two starts", "run"]

# Helpers of these scenarios, after the common prelude: bringing the library
# up on either road, and the count of payload blocks the library holds (the
# events queued, and the one in delivery), read through its diagnostic.
RUNS_PRELUDE = """
import ctypes, pathlib

ROAD = {road!r}
TOPIC = "pb/data.api.Tick/SHSE/600000"
_library = ctypes.CDLL(str(pathlib.Path(tessel.__file__).parent / "libvxdata.so"))
_blocks_in_use = _library._Z21payload_blocks_in_usev
_blocks_in_use.restype = ctypes.c_size_t
_libc = ctypes.CDLL(None)
_libc.pthread_create.argtypes = [ctypes.POINTER(ctypes.c_ulong), ctypes.c_void_p, ctypes.c_void_p,
                                 ctypes.c_void_p]
_libc.pthread_join.argtypes = [ctypes.c_ulong, ctypes.c_void_p]

def numbers(first, count):
    return [str(n).encode() for n in range(first, first + count)]

def wait_until(condition, what, timeout=30):
    until = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > until:
            raise TimeoutError(what)
        time.sleep(0.005)

def wait_queued(count):
    wait_until(lambda: _blocks_in_use() >= count, "{{}} events queued".format(count))

class Poller:
    '''Brings the library up on ROAD; on "run" a Python thread polls, on
    "native thread" a thread that the process starts without Python runs the
    library's vxi_run.'''

    def __init__(self, platform, callable_):
        tessel.py_vxi_set_token(platform.token)
        tessel.py_vxi_set_serv_addr(platform.discovery)
        tessel.py_vxi_set_data_callback(callable_)
        self.thread = None
        self.native = None
        if ROAD in ("run", "native thread"):
            assert tessel.vxi_init() == 0
            return
        assert tessel.py_vxi_start() == 0
        if ROAD == "two starts":
            assert tessel.py_vxi_start() == 0

    def poll(self):
        '''Starts the polling (the threads of py_vxi_start poll already).'''
        if ROAD == "run":
            self.thread = threading.Thread(target=tessel.py_vxi_run, daemon=True)
            self.thread.start()
        elif ROAD == "native thread":
            self.native = ctypes.c_ulong()
            run = ctypes.cast(_library.vxi_run, ctypes.c_void_p)
            assert _libc.pthread_create(ctypes.byref(self.native), None, run, None) == 0

    def stop(self):
        assert tessel.py_vxi_stop() == 0
        if self.thread is not None:
            self.thread.join(30)
            assert not self.thread.is_alive()
        if self.native is not None:
            assert _libc.pthread_join(self.native.value, None) == 0
            self.native = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        tessel.py_vxi_stop()

def spins_in(seconds):
    spins, until = 0, time.monotonic() + seconds
    while time.monotonic() < until:
        spins += 1
    return spins

_released = threading.Event()

def held(name, payload):
    '''The callable a held burst begins with: it keeps the polling thread in
    its first event ("md-connected") until the burst is queued.'''
    _released.wait()

def deliver_held_burst(platform, poller, count, callable_):
    '''Queues a burst of count ticks while the polling thread is held in its
    first event (a poller made with `held`), or nothing polls yet, so that the
    burst waits whole in the library's queue; then hands the queue to
    callable_ and lets the polling go on.'''
    assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
    platform.wait_subscribed(TOPIC)
    platform.burst(TOPIC, 0, count)
    wait_queued(count + 1)
    tessel.py_vxi_set_data_callback(callable_)
    _released.set()
    poller.poll()
"""


@pytest.fixture
def runs(scenario):
    def run(road, code, **kwargs):
        result = scenario(RUNS_PRELUDE.format(road=road) + textwrap.dedent(code), **kwargs)
        assert result.returncode == 0, result.stdout + result.stderr
        return result
    return run


@pytest.mark.parametrize("road", ROADS)
def test_a_burst_arrives_whole_in_order_with_raising_callables_and_python_runs_after_it(runs, road):
    result = runs(road, """
        import threading
        count = 5000
        ticks, done = [], threading.Event()
        local = threading.local()
        thread_counts = {}

        def record(name, payload):
            if name != "data.api.Tick":
                return
            local.seen = getattr(local, "seen", 0) + 1
            thread_counts.setdefault(threading.get_ident(), []).append(local.seen)
            ticks.append(payload)
            if len(ticks) == count:
                done.set()
            if payload.endswith(b"999"):
                raise ValueError("tick " + payload.decode())

        with StandinPlatform() as platform, Poller(platform, record) as poller:
            assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
            platform.wait_subscribed(TOPIC)
            poller.poll()
            platform.burst(TOPIC, 0, count)
            assert done.wait(60), "{} of {} ticks".format(len(ticks), count)
            assert ticks == numbers(0, count)
            # Each polling thread has one thread state throughout: its
            # thread-local values last from one event to the next.
            for counts in thread_counts.values():
                assert counts == list(range(1, len(counts) + 1))
            # The polling thread waits for events without the interpreter
            # lock: this thread runs.
            assert spins_in(0.3) > 1000
            poller.stop()
        print("done")
    """)
    assert result.stdout.strip() == "done"
    # Each raising event was reported (printed, then as unraisable) and the
    # events after it came all the same.
    assert result.stderr.count("ValueError: tick ") == 2 * 5
    assert result.stderr.count("Exception ignored in: 'tessel.callback_wrapper'") == 5


@pytest.mark.parametrize("road", ["start", "run"])
def test_other_python_threads_run_while_a_callable_without_python_code_takes_a_long_run(runs, road):
    # print into a StringIO runs no Python code, so the interpreter's own
    # switching never comes while events are delivered back to back. The
    # switch interval is the default one, longer than the run's own period
    # of switch points.
    runs(road, """
        import functools, io
        # Long enough that the interpreter hands the lock over several times
        # even when the other thread gets it only every 10-15 ms.
        count = 50000
        assert sys.getswitchinterval() == 0.005
        sink = io.StringIO()
        # On the road "run" nothing took "md-connected" yet.
        expected = len("md-connected b''\\n") if ROAD == "run" else 0
        expected += sum(len("data.api.Tick {!r}\\n".format(p)) for p in numbers(0, count))
        seen = set()

        with StandinPlatform() as platform, Poller(platform, held) as poller:
            deliver_held_burst(platform, poller, count, functools.partial(print, file=sink))
            until = time.monotonic() + 60
            while sink.tell() < expected and time.monotonic() < until:
                seen.add(sink.tell())
            assert sink.tell() == expected
            assert sink.getvalue().splitlines()[-1] == "data.api.Tick b'{}'".format(count - 1)
            # This thread ran again while the run went on.
            assert len([size for size in seen if 0 < size < expected]) >= 2
            poller.stop()
    """)


@pytest.mark.parametrize("road", ROADS)
def test_a_stop_from_the_callable_ends_a_run_after_that_event_and_the_rest_stays_queued(runs, road):
    runs(road, """
        import gc, weakref
        count, stop_at = 3000, 1000
        ticks, stops, kept = [], [], []
        local = threading.local()

        class Kept:
            pass

        def stopping(name, payload):
            if name != "data.api.Tick":
                return
            if not hasattr(local, "kept"):
                local.kept = Kept()
                kept.append(weakref.ref(local.kept))
            ticks.append(payload)
            if len(ticks) == stop_at:
                stops.append(tessel.py_vxi_stop())

        with StandinPlatform() as platform, Poller(platform, held) as poller:
            deliver_held_burst(platform, poller, count, stopping)
            wait_until(lambda: stops, "the stop")
            assert stops == [0]
            # The loop ended after the stopping event; the rest is queued.
            assert spins_in(0.3) > 1000
            assert ticks == numbers(0, stop_at)
            poller.stop()
            # The polling threads have ended, and their thread states with
            # the thread-local values they held.
            gc.collect()
            assert kept and all(ref() is None for ref in kept)
            # The events left come next, in order, one per vxi_poll.
            while len(ticks) < count:
                assert tessel.vxi_poll() == 0
            assert ticks == numbers(0, count)
    """)


@pytest.mark.parametrize("road", ROADS)
def test_a_callable_that_polls_takes_the_next_events_inside_its_own_and_waits_without_the_lock(runs, road):
    runs(road, """
        count = 100
        finished = threading.Event()
        seen, statuses, waits = [], [], []
        depth = [0]
        beats = [0]

        def beat():
            while not finished.is_set():
                beats[0] += 1
                time.sleep(0.001)

        def drain(name, payload):
            if name != "data.api.Tick":
                return
            seen.append((payload, depth[0]))
            if payload != b"0":
                return
            # Each inner poll hands the next event to this same callable; the
            # last one finds the queue empty and waits while other Python
            # threads run.
            depth[0] += 1
            while not statuses or statuses[-1] == 0:
                before = beats[0]
                statuses.append(tessel.vxi_poll())
            waits.append(beats[0] - before)
            depth[0] -= 1

        with StandinPlatform() as platform, Poller(platform, held) as poller:
            threading.Thread(target=beat, daemon=True).start()
            deliver_held_burst(platform, poller, count, drain)
            wait_until(lambda: waits, "the inner polls")
            assert statuses == [0] * (count - 1) + [-1]
            assert seen == [(b"0", 0)] + [(n, 1) for n in numbers(1, count - 1)]
            assert waits[0] > 0
            poller.stop()
            finished.set()
    """)


@pytest.mark.parametrize("road", ["start", "two starts", "native thread"])
def test_thread_locals_of_a_polling_thread_python_did_not_start_are_released_on_that_thread(runs, road):
    # Dev mode checks that each Python allocation is made and freed under the
    # interpreter lock of its own thread state, as a thread state released
    # after its thread gave up being a Python thread is not.
    runs(road, """
        count = 2000
        made, released, ticks = [], [], []
        local = threading.local()

        class Kept:
            def __init__(self):
                self.owner = threading.get_ident()
                made.append(self.owner)

            def __del__(self):
                # Python code of any kind, on the thread whose value it was.
                released.append((self.owner, threading.get_ident(), "-".join(str(n) for n in range(3))))

        def keep(name, payload):
            if not hasattr(local, "kept"):
                local.kept = Kept()
            if name == "data.api.Tick":
                ticks.append(payload)

        with StandinPlatform() as platform, Poller(platform, keep) as poller:
            assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
            platform.wait_subscribed(TOPIC)
            poller.poll()
            platform.burst(TOPIC, 0, count)
            wait_until(lambda: len(ticks) == count, "the burst")
            poller.stop()
            # Before the stop returned, each value went on its own thread.
            assert len(released) == len(made) > 0
            assert all(owner == thread for owner, thread, _ in released)
            if ROAD != "native thread":
                # One thread state for each polling thread's whole life.
                assert len(set(made)) == len(made)
    """, env_extra={"PYTHONDEVMODE": "1"})
