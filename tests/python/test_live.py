"""End to end through tessel against the stand-in platform (discovery and
history stand-in, real mosquitto broker), each scenario in a fresh interpreter
since the library keeps its state (discovery, timers) for the process."""
import textwrap

from conftest import run_python


def check(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def test_events_queries_and_addresses(scenario):
    result = check(scenario("""
        import logging
        from vxdata.message import data_pb2

        lines = []
        class Keep(logging.Handler):
            def emit(self, record):
                lines.append((record.levelname, record.getMessage()))
        logging.getLogger("vxdata").addHandler(Keep())
        logging.getLogger("vxdata").setLevel(logging.DEBUG)

        topic = "pb/data.api.Tick/SHSE/600000"
        with StandinPlatform() as platform:
            events = Events()
            connect(platform, events)
            assert tessel.py_vxi_start() == 0
            assert events.wait_for("md-connected") == [b""]

            # Live ticks reach the callable as the bytes that were published.
            assert tessel.py_vxi_subscribe("SHSE.600000", "tick", False) == 0
            platform.wait_subscribed(topic)
            tick = data_pb2.Tick(symbol="SHSE.600000", price=10.5, cum_volume=1200,
                                 quotes=[data_pb2.Quote(bid_p=10.4, bid_v=100)])
            tick.created_at.GetCurrentTime()
            payloads = [tick.SerializeToString(), b"\\x00\\xffnot a tick", b""]
            for payload in payloads:
                platform.publish(topic, payload)
            assert events.wait_for("data.api.Tick", 3) == payloads
            kept = events.of("data.api.Tick")[0]
            assert data_pb2.Tick.FromString(kept) == tick

            # Timer events: the period and the Unix time in seconds.
            tessel.py_vxi_set_timer(200)
            period, seconds = events.wait_for("timer")[0].split(b"|")
            assert period == b"200" and abs(int(seconds) - time.time()) < 5

            # A callable that raises is reported and the next event arrives;
            # the replaced callable receives nothing more.
            later = Events()
            def raising(name, payload):
                if name == "data.api.Tick" and payload == b"raise":
                    raise ValueError("callable failed")
                later(name, payload)
            tessel.py_vxi_set_data_callback(raising)
            before = len(events.of("data.api.Tick"))
            platform.publish(topic, b"raise")
            platform.publish(topic, b"next")
            assert later.wait_for("data.api.Tick") == [b"next"]
            assert len(events.of("data.api.Tick")) == before
            assert kept == payloads[0]

            # None is accepted as the callable; each event then reports a
            # TypeError, and polling goes on.
            tessel.py_vxi_set_data_callback(None)
            platform.publish(topic, b"lost")
            final = Events()
            time.sleep(0.2)
            tessel.py_vxi_set_data_callback(final)
            platform.publish(topic, b"found")
            assert final.wait_for("data.api.Tick")[-1] == b"found"

            # The identity: version and language as given, the rest unchanged.
            assert tessel.py_vxi_set_version("3.0.9", b"python") is None
            # Current ticks: the serialised reply, str or bytes arguments alike.
            reply = data_pb2.Ticks(data=[tick]).SerializeToString()
            platform.set_current_reply(reply)
            assert tessel.py_vxi_current("SHSE.600000", "") == (0, reply)
            assert tessel.py_vxi_current(b"SHSE.600000", bytearray()) == (0, reply)
            platform.set_current_reply(b"")
            assert tessel.py_vxi_current("SHSE.600000", "") == (0, b"")
            identity = [platform.metadata(CURRENT_TICKS, key)
                        for key in ("sdk-version", "sdk-lang", "sdk-arch", "sdk-os")]
            assert identity == ["3.0.9", "python", "64", "linux-x86_64"]

            # Service addresses as discovery announced them.
            assert tessel.py_vxi_get_serv_addr("ds-history-rpc") == platform.discovery.encode()
            assert tessel.py_vxi_get_serv_addr(b"ds-live-sub") == \\
                "127.0.0.1:{}".format(platform.broker_port).encode()
            lines.clear()
            assert tessel.py_vxi_get_serv_addr("no-such-service") is None
            text = "无法获取鹞石服务器地址列表"
            assert lines == [("DEBUG", "invoke c fun error code=1010, error info=" + text),
                             ("WARNING", "error code=1010, error info=" + text)]

            assert tessel.py_vxi_unsubscribe("SHSE.600000", "tick") == 0
            assert tessel.py_vxi_stop() == 0
        print("done")
    """))
    assert result.stdout.strip() == "done"
    # The raising callable: printed with its traceback, then reported as
    # unraisable, both naming the callback.
    assert result.stderr.count("ValueError: callable failed") == 2
    assert "Exception ignored in: 'tessel.callback_wrapper'" in result.stderr
    assert "TypeError: 'NoneType' object is not callable" in result.stderr


def test_failed_connect_gives_error_1200_then_start_succeeds_while_python_runs(scenario):
    check(scenario("""
        with StandinPlatform() as platform:
            platform.ok("broker-stop")
            events = Events()
            connect(platform, events)
            outcome = {}
            done = threading.Event()
            def start():
                outcome["status"] = tessel.py_vxi_start()
                done.set()
            starter = threading.Thread(target=start)
            starter.start()
            # This thread runs Python while the other waits in py_vxi_start.
            spins, until = 0, time.monotonic() + 0.5
            while time.monotonic() < until:
                spins += 1
            assert spins > 1000 and not done.is_set()
            platform.ok("broker-start")
            starter.join(30)
            assert outcome == {"status": 0}
            error = events.wait_for("error")[0]
            assert error == "1200|实时行情服务连接失败".encode()
            events.wait_for("md-connected")
            assert tessel.py_vxi_stop() == 0
    """))


def test_current_query_lets_python_run_and_the_callable_may_stop_meanwhile(scenario):
    check(scenario("""
        from vxdata.message import data_pb2
        topic = "pb/data.api.Tick/SZSE/000001"
        with StandinPlatform() as platform:
            reply = data_pb2.Ticks(data=[data_pb2.Tick(symbol="SZSE.000001")]).SerializeToString()
            platform.set_current_reply(reply, delay_ms=3000)
            events = Events()
            connect(platform, events)
            assert tessel.py_vxi_start() == 0
            events.wait_for("md-connected")
            assert tessel.py_vxi_subscribe("SZSE.000001", "tick", False) == 0
            platform.wait_subscribed(topic)

            stopped = {}
            def stop_on_tick(name, payload):
                if name == "data.api.Tick":
                    stopped["status"] = tessel.py_vxi_stop()
                    stopped["at"] = time.monotonic()
            tessel.py_vxi_set_data_callback(stop_on_tick)

            queried = {}
            def query_current():
                queried["result"] = tessel.py_vxi_current("SZSE.000001", "")
                queried["at"] = time.monotonic()
            query = threading.Thread(target=query_current)
            query.start()
            while platform.calls(CURRENT_TICKS) < 1:
                time.sleep(0.01)
            # The query is in flight: Python runs, and a tick makes the
            # callable stop the library while the query still holds the
            # module; the stop does not wait for the query's 3 seconds.
            assert query.is_alive()
            platform.publish(topic, b"tick")
            query.join(30)
            assert queried["result"] == (0, reply)
            until = time.monotonic() + 30
            while "at" not in stopped and time.monotonic() < until:
                time.sleep(0.01)
            assert stopped["status"] == 0
            assert stopped["at"] < queried["at"] - 1
    """))


def test_a_current_query_that_fails_gives_its_status_and_empty_bytes_after_one_warning():
    # Discovery at a loopback port that refuses: every attempt fails, and the
    # out-parameters of the library, which it sets only on success, are not read.
    result = run_python(textwrap.dedent("""
        import logging, socket
        from vxdata.csdk import tessel
        lines = []
        class Keep(logging.Handler):
            def emit(self, record):
                lines.append((record.levelname, record.getMessage()))
        logging.getLogger("vxdata").addHandler(Keep())
        logging.getLogger("vxdata").setLevel(logging.DEBUG)
        with socket.socket() as refusing:
            refusing.bind(("127.0.0.1", 0))
            tessel.py_vxi_set_serv_addr("127.0.0.1:{}".format(refusing.getsockname()[1]))
            print(repr(tessel.py_vxi_current("SHSE.600000", "price")))
        print(lines)
    """))
    assert result.returncode == 0, result.stderr
    text = "无法获取鹞石服务器地址列表"
    assert result.stdout.splitlines() == [
        "(1010, b'')", str([("WARNING", "error code=1010, error info=" + text)])]


def test_an_exception_raised_after_an_address_query_leaves_no_copy_of_the_address_behind(scenario):
    # A signal handler or an exit request may raise in the status check that
    # follows the query (Python code); the query's copy of the address goes
    # all the same. What the C heap holds grows by some 32 bytes a call when
    # it does not.
    result = scenario("""
        import ctypes
        class MallocInfo(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in (
                "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                "fordblks", "keepcost")]
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallocInfo
        CALLS = 20000

        def interrupted(status, cfunname=""):
            raise KeyboardInterrupt

        with StandinPlatform() as platform:
            connect(platform, Events())
            assert tessel.py_vxi_get_serv_addr("ds-history-rpc") is not None
            tessel.c_status_fail = interrupted
            before = libc.mallinfo2().uordblks
            for _ in range(CALLS):
                try:
                    tessel.py_vxi_get_serv_addr("ds-history-rpc")
                except KeyboardInterrupt:
                    pass
            print((libc.mallinfo2().uordblks - before) / CALLS, flush=True)
    """)
    assert result.returncode == 0, result.stderr
    assert float(result.stdout) < 8, "the C heap grew by {} bytes a call".format(result.stdout.strip())
