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


def read_varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7


def fields(data):
    """(field number, wire type, value) of each field of a serialised message;
    the value of a length-delimited field is its bytes."""
    at = 0
    while at < len(data):
        key, at = read_varint(data, at)
        number, kind = key >> 3, key & 7
        if kind == 0:
            value, at = read_varint(data, at)
        elif kind == 1:
            value, at = data[at:at + 8], at + 8
        elif kind == 5:
            value, at = data[at:at + 4], at + 4
        elif kind == 2:
            size, at = read_varint(data, at)
            value, at = data[at:at + size], at + size
        else:
            raise ValueError("wire type {}".format(kind))
        yield number, kind, value


def sent_ns(payload):
    """created_at (field 13, a Timestamp) of a serialised data.api.Tick in ns."""
    for number, kind, value in fields(payload):
        if number == 13 and kind == 2:
            stamp = {n: v for n, k, v in fields(value) if k == 0}
            return stamp.get(1, 0) * 1000000000 + stamp.get(2, 0)
    return None


def latencies():
    out = []
    for arrival, payload in samples:
        sent = sent_ns(payload)
        if sent is not None:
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
