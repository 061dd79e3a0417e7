"""Loading tessel: namespace, names of the bound callables, the module
attributes over flat functions, and a load that fails."""
import json
import textwrap
import threading
import time

import pytest

from conftest import CSDK_DIR, run_python

INTERPRETER_ENTRIES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                       "__file__", "__builtins__", "__cached__"}

PY_FUNCTIONS = ["py_vxi_current", "py_vxi_get_serv_addr", "py_vxi_set_data_callback",
                "py_vxi_subscribe", "py_vxi_set_token", "py_vxi_unsubscribe",
                "py_vxi_set_serv_addr", "py_vxi_strerror", "py_vxi_run", "py_vxi_start",
                "py_vxi_stop", "py_vxi_set_version", "py_vxi_set_timer", "py_vxi_get_c_version"]

EXPECTED_NAMESPACE = (
    ["functools", "platform", "CSDK_OPERATE_SUCCESS", "vxdatalogger", "IS_PY2", "IS_PY3",
     "QuoteItemLikeDict2", "TickLikeDict2", "BarLikeDict2",
     "is_windows", "is_linux", "adapt_to_python3", "c_status_ok", "c_status_fail",
     "abnormal_check", "abnormal_check_decorator"]
    + PY_FUNCTIONS
    + ["__test__", "vxi_init", "vxi_poll", "vxi_strerror"])

# Bound name -> __name__ of the object bound under it.
WRAPPED_NAMES = {"py_vxi_current", "py_vxi_get_serv_addr", "py_vxi_subscribe", "py_vxi_set_token",
                 "py_vxi_unsubscribe", "py_vxi_set_serv_addr", "py_vxi_set_version"}


def test_fresh_load_binds_the_namespace_in_order_and_nothing_else():
    # A fresh interpreter: no callback registered yet, nothing logged, no
    # warning (the module is built for the interpreter that loads it).
    result = run_python(textwrap.dedent("""
        import json, logging, warnings
        warnings.simplefilter("error")
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        logging.getLogger("vxdata").addHandler(Keep())
        logging.getLogger("vxdata").setLevel(logging.DEBUG)
        from vxdata.csdk import tessel
        import vxdata.constant, vxdata.utils, functools, platform
        print(json.dumps({
            "names": list(vars(tessel)),
            "has_f": hasattr(tessel, "f"),
            "flags": [tessel.IS_PY2, tessel.IS_PY3],
            "test": tessel.__test__,
            "same": [tessel.functools is functools, tessel.platform is platform,
                     tessel.CSDK_OPERATE_SUCCESS is vxdata.constant.CSDK_OPERATE_SUCCESS,
                     tessel.vxdatalogger is vxdata.utils.vxdatalogger],
            "logged": records,
        }))
    """))
    assert result.returncode == 0, result.stderr
    state = json.loads(result.stdout)
    assert [n for n in state["names"] if n not in INTERPRETER_ENTRIES] == EXPECTED_NAMESPACE
    assert state["has_f"] is False
    assert state["flags"] == [False, True]
    assert state["test"] == {}
    assert state["same"] == [True, True, True, True]
    assert state["logged"] == []
    assert result.stderr == ""


@pytest.mark.parametrize("name", EXPECTED_NAMESPACE[9:16] + PY_FUNCTIONS)
def test_bound_callables_carry_their_names(module, name):
    bound = getattr(module, name)
    assert bound.__name__ == ("wrapper" if name in WRAPPED_NAMES else name)
    assert bound.__module__ == "tessel"
    if name in WRAPPED_NAMES:
        assert bound.__qualname__ == "adapt_to_python3.<locals>.wrapper"


def test_classes_report_the_module_and_their_own_qualified_name(module):
    for cls in (module.QuoteItemLikeDict2, module.TickLikeDict2, module.BarLikeDict2):
        assert cls.__module__ == "tessel"
        assert cls.__qualname__ == cls.__name__
        assert cls.__bases__ == (object,)
        assert cls.__slots__ == ["data"]


@pytest.mark.parametrize("argument, expected", [
    (0, "成功".encode()),
    (1000, "错误或无效的token".encode()),
    (1202, "订阅实时行情失败".encode()),
    (-1, b""),
    (5, b""),
    (1000.9, "错误或无效的token".encode()),  # cut toward zero
    (True, b""),                             # 1: no text
])
def test_vxi_strerror_returns_the_library_text_as_bytes(module, argument, expected):
    assert module.vxi_strerror(argument) == expected
    assert module.py_vxi_strerror(argument) == expected


@pytest.mark.parametrize("argument, error, text", [
    ("1000", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (2 ** 31, OverflowError, "value too large to convert to int"),
    (-2 ** 31 - 1, OverflowError, "value too large to convert to int"),
])
def test_vxi_strerror_refuses_what_is_no_c_int(module, argument, error, text):
    for function in (module.vxi_strerror, module.py_vxi_strerror):
        with pytest.raises(error, match=text):
            function(argument)


def test_module_attributes_refuse_arguments_they_do_not_take(module):
    with pytest.raises(TypeError, match="takes no arguments"):
        module.vxi_init(1)
    with pytest.raises(TypeError, match="takes no arguments"):
        module.vxi_poll(1)


def write_package(root, constant_text):
    package = root / "vxdata"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "constant.py").write_text(constant_text)
    (package / "utils.py").write_text("import logging\nvxdatalogger = logging.getLogger('x')\n")


def test_missing_success_status_fails_the_load_with_an_init_entry(tmp_path):
    write_package(tmp_path, "OTHER = 0\n")
    result = run_python(textwrap.dedent("""
        import sys, traceback
        try:
            import tessel
        except ImportError as error:
            entries = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
            print(repr(str(error)))
            print(entries[-1])
            print("tessel" in sys.modules)
        else:
            print("loaded")
    """), path=[tmp_path, CSDK_DIR])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [repr("cannot import name CSDK_OPERATE_SUCCESS"),
                                          "init tessel", "False"]


def test_a_failed_load_under_the_package_leaves_no_module_behind():
    # The package's own module, loaded while vxdata.constant lacks the success
    # status: neither its name nor the bare name "tessel" may keep the
    # half-built module, and a load after the cause is gone is complete.
    result = run_python(textwrap.dedent("""
        import sys, types
        import vxdata
        sys.modules["vxdata.constant"] = types.ModuleType("vxdata.constant")
        try:
            from vxdata.csdk import tessel
        except ImportError as error:
            print(error)
        print(sorted(name for name in sys.modules if name.endswith("tessel")))
        try:
            import tessel
        except ImportError as error:
            print(type(error).__name__)
        else:
            print("half-built module:", hasattr(tessel, "py_vxi_start"))
        del sys.modules["vxdata.constant"]
        from vxdata.csdk import tessel
        print(tessel.py_vxi_get_c_version().decode(), sys.modules["tessel"] is tessel)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["cannot import name CSDK_OPERATE_SUCCESS", "[]",
                                          "ModuleNotFoundError", "3.1.6 True"]


def test_the_package_bindings_are_copies_taken_at_load(tmp_path):
    write_package(tmp_path, "CSDK_OPERATE_SUCCESS = 'ok'\n")
    result = run_python(textwrap.dedent("""
        import tessel, vxdata.constant
        vxdata.constant.CSDK_OPERATE_SUCCESS = 0
        print(tessel.CSDK_OPERATE_SUCCESS, tessel.c_status_ok("ok"), tessel.c_status_ok(0))
    """), path=[tmp_path, CSDK_DIR])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok", "True", "False"]


def test_rebinding_a_decorator_leaves_decorated_functions_alone(module, monkeypatch):
    before = module.py_vxi_set_token
    monkeypatch.setattr(module, "adapt_to_python3", lambda func: None)
    assert module.py_vxi_set_token is before
    assert module.py_vxi_set_token("token") == 0


def test_the_library_next_to_the_module_is_loaded(module):
    with open("/proc/self/maps") as maps:
        loaded = {line.split()[-1] for line in maps if "libvxdata" in line}
    assert loaded == {str(CSDK_DIR / "libvxdata.so")}


def test_vxi_poll_waits_for_an_event_while_other_threads_run(module):
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.01)
    counter = threading.Thread(target=count)
    counter.start()
    try:
        assert module.vxi_poll() == -1  # nothing queued: about a second
    finally:
        done.set()
        counter.join()
    assert len(ticks) > 10
