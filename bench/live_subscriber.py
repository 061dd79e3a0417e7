"""One Python subscriber of the live benchmark, as a process of its own:

    python3 live_subscriber.py KIND BROKER_PORT TOPIC USER PASSWORD DISCOVERY TOKEN SYMBOL

KIND: "tessel" (tessel's callable through py_vxi_start, the library's own
polling thread calling it) or "paho-py" (the pure-Python paho-mqtt client with
its network loop on a thread of its own). In counting mode the callable only
counts. It speaks the command protocol of bench/live_subscriber_protocol.h on
standard input and output.
"""
import sys
import threading
import time

count = 0
samples = []  # (arrival time in ns since 1970, payload bytes) while recording


def counting(name, payload):
    global count
    count += 1


def recording(name, payload):
    global count
    samples.append((time.time_ns(), payload))
    count += 1


def count_message(client, userdata, message):
    global count
    count += 1


def record_message(client, userdata, message):
    global count
    samples.append((time.time_ns(), message.payload))
    count += 1


class TesselSubscriber:
    def __init__(self, discovery, token, symbol):
        from vxdata.csdk import tessel
        self.tessel = tessel
        tessel.py_vxi_set_token(token)
        tessel.py_vxi_set_serv_addr(discovery)
        tessel.py_vxi_set_data_callback(counting)
        tessel.py_vxi_subscribe(symbol, "tick", False)
        self.started = tessel.py_vxi_start() == 0

    def set_callable(self, callable_):
        self.tessel.py_vxi_set_data_callback(callable_)

    def stop(self):
        self.tessel.py_vxi_stop()


class PahoSubscriber:
    def __init__(self, port, topic, user, password):
        import paho.mqtt.client as mqtt
        self.subscribed = threading.Event()
        self.client = mqtt.Client(client_id="vx-bench-paho-py", clean_session=True)
        self.client.username_pw_set(user, password)
        self.client.on_connect = lambda client, userdata, flags, rc: client.subscribe(topic, 0)
        self.client.on_subscribe = lambda client, userdata, mid, granted: self.subscribed.set()
        self.set_callable(counting)
        self.client.connect("127.0.0.1", port, keepalive=20)
        self.client.loop_start()
        self.started = self.subscribed.wait(20)

    def set_callable(self, callable_):
        self.client.on_message = count_message if callable_ is counting else record_message

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()


def latencies():
    from vxdata.message import data_pb2
    tick = data_pb2.Tick()
    out = []
    for arrival, payload in samples:
        tick.ParseFromString(payload)
        sent = tick.created_at.seconds * 1000000000 + tick.created_at.nanos
        out.append(arrival - sent)
    return out


def memory_line():
    rss = peak = 0
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                peak = int(line.split()[1])
    return "rss {} {}".format(rss, peak)


def wait_for_count(target, idle_ms, timeout_ms):
    start = time.monotonic_ns()
    seen, last_change = count, start
    while True:
        now, n = time.monotonic_ns(), count
        if n != seen:
            seen, last_change = n, now
        if n >= target or now - last_change >= idle_ms * 1000000 or now - start >= timeout_ms * 1000000:
            return "done {} {}".format(seen, last_change)
        time.sleep(0.002)


def serve(subscriber):
    global samples
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command = words[0]
        if command == "count":
            answer = "count {}".format(count)
        elif command == "wait":
            answer = wait_for_count(*(int(w) for w in words[1:4]))
        elif command == "record":
            samples = []
            subscriber.set_callable(recording)
            answer = "ok"
        elif command == "report":
            subscriber.set_callable(counting)
            answer = " ".join(["lat"] + [str(d) for d in latencies()])
        elif command == "rss":
            answer = memory_line()
        elif command == "quit":
            return
        else:
            answer = "error unknown command"
        print(answer, flush=True)


def main():
    kind, port, topic, user, password, discovery, token, symbol = sys.argv[1:9]
    if kind == "tessel":
        subscriber = TesselSubscriber(discovery, token, symbol)
    elif kind == "paho-py":
        subscriber = PahoSubscriber(int(port), topic, user, password)
    else:
        sys.exit("unknown subscriber kind " + kind)
    if not subscriber.started:
        print("failed", flush=True)
        sys.exit(1)
    print("started", flush=True)
    serve(subscriber)
    subscriber.stop()
    print("bye", flush=True)


if __name__ == "__main__":
    main()
