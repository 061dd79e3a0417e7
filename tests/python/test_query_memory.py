"""The memory of the module's queries: a query waits in the library with the
module's idle hook set, and uses the memory that the same query made without
a hook uses. Many queries leave the address space where it was, so that the
program can still fork afterwards."""


def test_many_queries_keep_the_address_space_flat_and_the_program_can_fork(scenario):
    result = scenario("""
        import os
        from vxdata.message import data_pb2

        def address_space_mib():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) // 1024

        with StandinPlatform() as platform:
            tessel.py_vxi_set_token(platform.token)
            tessel.py_vxi_set_serv_addr(platform.discovery)
            reply = data_pb2.Ticks(data=[data_pb2.Tick(symbol="SHSE.600000", price=10.5),
                                         data_pb2.Tick(symbol="SZSE.000001", price=8.25)])
            reply = reply.SerializeToString()
            platform.set_current_reply(reply)

            # gRPC starts the threads it needs during the first queries.
            for _ in range(3):
                assert tessel.py_vxi_current("SHSE.600000,SZSE.000001", "") == (0, reply)
            before = address_space_mib()
            for _ in range(200):
                assert tessel.py_vxi_current("SHSE.600000,SZSE.000001", "") == (0, reply)
            print("address space grew", address_space_mib() - before, "MiB", flush=True)

            child = os.fork()
            if child == 0:
                os._exit(0)
            print("child ended", wait_for_forked_child(child), flush=True)
    """, timeout=180)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    growth = int(lines[0].split()[3])
    # A few MiB at most; a reply arena that grows with every query takes
    # gigabytes within 20 queries.
    assert growth < 256, lines
    assert lines[1] == "child ended 0", lines
