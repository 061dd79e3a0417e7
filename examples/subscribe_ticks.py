#!/usr/bin/env python3
"""Subscribes live ticks through tessel and prints each one until Ctrl-C.

    PYTHONPATH=build/python /usr/bin/python3 examples/subscribe_ticks.py \\
        --discovery 127.0.0.1:7061 --token TOKEN SHSE.600000,SZSE.000001

The discovery endpoint and the token may also come from the environment
(VXDATA_DISCOVERY, VXDATA_TOKEN). Ticks arrive as serialised data.api.Tick
messages; they are parsed with the package's generated classes and printed as
TickLikeDict2 records.
"""
import argparse
import datetime
import os
import sys

from vxdata.csdk import tessel
from vxdata.message import data_pb2


def tick_record(payload):
    tick = data_pb2.Tick.FromString(payload)
    quotes = [tessel.QuoteItemLikeDict2({"bid_p": q.bid_p, "bid_v": q.bid_v,
                                         "ask_p": q.ask_p, "ask_v": q.ask_v})
              for q in tick.quotes]
    return tessel.TickLikeDict2({
        "symbol": tick.symbol,
        "created_at": tick.created_at.ToDatetime(tzinfo=datetime.timezone.utc),
        "price": tick.price, "open": tick.open, "high": tick.high, "low": tick.low,
        "cum_volume": tick.cum_volume, "cum_amount": tick.cum_amount,
        "cum_position": tick.cum_position, "last_amount": tick.last_amount,
        "last_volume": tick.last_volume, "trade_type": tick.trade_type,
        "quotes": quotes,
        "receive_local_time": datetime.datetime.now(),
    })


def on_event(name, payload):
    if name == "data.api.Tick":
        try:
            record = tick_record(payload)
        except Exception as error:  # a payload that is no tick: say so, go on
            print("unreadable tick ({}): {!r}".format(error, payload[:40]), flush=True)
            return
        print("tick", record, flush=True)
    elif name == "error":
        print("error", payload.decode("utf-8", "replace"), flush=True)
    else:
        print(name, payload.decode("utf-8", "replace"), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("symbols", help="symbols joined by commas, such as SHSE.600000")
    parser.add_argument("--discovery", default=os.environ.get("VXDATA_DISCOVERY"),
                        help="discovery endpoint host:port (or VXDATA_DISCOVERY)")
    parser.add_argument("--token", default=os.environ.get("VXDATA_TOKEN"),
                        help="access token (or VXDATA_TOKEN)")
    args = parser.parse_args()
    if not args.discovery or not args.token:
        parser.error("a discovery endpoint and a token are needed")

    tessel.py_vxi_set_token(args.token)
    tessel.py_vxi_set_serv_addr(args.discovery)
    tessel.py_vxi_set_data_callback(on_event)
    tessel.py_vxi_subscribe(args.symbols, "tick", False)
    status = tessel.vxi_init()
    if status != 0:
        print("cannot start: {} {}".format(status, tessel.py_vxi_strerror(status).decode()),
              file=sys.stderr)
        return 1
    try:
        # Polls on this thread. Ctrl-C stops the library, which ends the loop,
        # and comes back as KeyboardInterrupt.
        tessel.py_vxi_run()
    except KeyboardInterrupt:
        pass
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
