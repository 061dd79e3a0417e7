"""examples/subscribe_ticks.py against the stand-in platform."""
import os
import signal
import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT, TESTS_DIR, skip_without_platform

EXAMPLE = TESTS_DIR.parent.parent / "examples" / "subscribe_ticks.py"


def test_example_prints_ticks_and_stops_on_ctrl_c():
    from standin_platform import StandinPlatform
    skip_without_platform()
    from vxdata.message import data_pb2

    with StandinPlatform() as platform:
        env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT), PYTHONDONTWRITEBYTECODE="1",
                   VXDATA_DISCOVERY=platform.discovery, VXDATA_TOKEN=platform.token)
        example = subprocess.Popen([sys.executable, "-P", str(EXAMPLE), "SHSE.600000"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=env)
        try:
            assert example.stdout.readline().split() == ["md-connected"]
            platform.wait_subscribed("pb/data.api.Tick/SHSE/600000")
            tick = data_pb2.Tick(symbol="SHSE.600000", price=9.75,
                                 quotes=[data_pb2.Quote(bid_p=9.74, bid_v=300)])
            platform.publish("pb/data.api.Tick/SHSE/600000", tick.SerializeToString())
            line = example.stdout.readline()
            assert line.startswith("tick {") and "'symbol': 'SHSE.600000'" in line
            assert "'price': 9.75" in line and "'bid_v': 300" in line
            example.send_signal(signal.SIGINT)
            out, err = example.communicate(timeout=30)
        finally:
            if example.poll() is None:
                example.kill()
                example.communicate()
    assert example.returncode == 0, err
    assert out.splitlines()[-1] == "stopped"
