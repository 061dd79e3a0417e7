"""Children of fork() that are new processes for the library: a process that
forks before the library started a thread or made a gRPC call (one that only
imported the module, or also set it up) has children that tessel and the
library serve in full."""
import pytest


# The parent imports the module and makes a pool of worker processes with the
# "fork" start method, each worker running one job and then replaced by a
# worker that the pool's own thread forks. With "configured" the parent sets
# the module up first (token, endpoint, callable, a subscription, a timer).
@pytest.mark.parametrize("parent", ["imported", "configured"])
def test_a_fork_pool_serves_every_worker_of_a_parent_that_had_not_used_the_library(scenario, parent):
    result = scenario("""
        import multiprocessing, os
        PARENT = {parent!r}
        platform = StandinPlatform()
        events = Events()

        def job(number):
            if PARENT == "imported":
                connect(platform, events)
                tessel.py_vxi_set_timer(20)
            status, _ = tessel.py_vxi_current("SHSE.600000", "")
            started = tessel.py_vxi_start()
            try:
                timers = len(events.wait_for("timer"))
            finally:
                stopped = tessel.py_vxi_stop()
            return status, started, timers > 0, stopped, os.getpid()

        if PARENT == "configured":
            connect(platform, events)
            tessel.py_vxi_subscribe("SHSE.600000", "tick", False)
            tessel.py_vxi_set_timer(20)
        try:
            pool = multiprocessing.get_context("fork").Pool(2, maxtasksperchild=1)
            try:
                outcomes = pool.map(job, range(4), chunksize=1)
            finally:
                pool.terminate()
                pool.join()
            for outcome in outcomes:
                print(*outcome[:4], flush=True)
            print("workers", len(set(outcome[4] for outcome in outcomes)), flush=True)
        finally:
            platform.close()
    """.format(parent=parent), timeout=240)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["0 0 True 0"] * 4 + ["workers 4"], result.stderr
