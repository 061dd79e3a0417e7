"""The stand-in platform process (build/bin/python_platform_driver): a
discovery/history stand-in on a loopback port and a real mosquitto broker,
driven one command per line. Used by the scenario scripts that the tests run
in fresh interpreters."""
import os
import pathlib
import queue
import socket
import subprocess
import threading

BUILD_DIR = pathlib.Path(os.environ.get("VXDATA_BINARY_DIR", ""))
DRIVER = BUILD_DIR / "bin" / "python_platform_driver"
TOKEN = "py-token"
CURRENT_TICKS = "/history.api.HistoryService/GetCurrentTicks"


def available():
    return DRIVER.is_file()


def free_port():
    """A loopback port on which nothing listens (closed again at once)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class StandinPlatform:
    # Bound of the start (a broker and a server come up): tests start many
    # platforms side by side, which on a small, busy machine takes a while.
    START_TIMEOUT = 180

    def __init__(self, token=TOKEN, timeout=30):
        self.timeout = timeout
        self.process = subprocess.Popen([str(DRIVER), token], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        words = self._line(self.START_TIMEOUT).split()
        if not words or words[0] != "ready":
            self.close()
            raise RuntimeError("stand-in platform did not start: {}".format(words))
        self.token = token
        self.discovery = words[1]
        self.broker_port = int(words[2])

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def _line(self, timeout=None):
        line = self.lines.get(timeout=timeout or self.timeout)
        if line is None:
            raise RuntimeError("stand-in platform ended")
        return line

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self._line()

    def ok(self, line):
        answer = self.command(line)
        if answer != "ok":
            raise RuntimeError("{!r} answered {!r}".format(line, answer))

    def publish(self, topic, payload):
        self.ok("publish {} {}".format(topic, payload.hex() or "-"))

    def burst(self, topic, first, count):
        """Publishes the numbers first, first+1, ... (count of them) as
        decimal text, back to back."""
        self.ok("burst {} {} {}".format(topic, first, count))

    def set_current_reply(self, reply, delay_ms=0):
        self.ok("current {} {}".format(delay_ms, reply.hex() or "-"))

    def set_next_current_reply(self, reply, delay_ms=0):
        """The next current-tick query alone gets this reply."""
        self.ok("current-once {} {}".format(delay_ms, reply.hex() or "-"))

    def delay_next_discovery(self, delay_ms):
        """The next discovery call alone is answered after delay_ms."""
        self.ok("discovery-once {}".format(delay_ms))

    def wait_subscribed(self, topic, times=1):
        self.ok("wait-log {} {}".format(times, topic))

    def calls(self, method):
        return int(self.command("calls " + method))

    def metadata(self, method, key):
        answer = self.command("metadata {} {}".format(method, key))
        if not answer.startswith("value "):
            raise RuntimeError(answer)
        return answer[len("value "):]

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        # The reader ends with the output, which the process's end brings.
        self.reader.join(20)
        if not self.reader.is_alive():
            self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
