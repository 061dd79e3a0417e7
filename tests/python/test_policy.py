"""Status policy (predicates, checks and what they log), the two decorators
and the argument rules of the wrappers; no server is needed."""
import logging

import pytest

TEXT = {0: "成功", 1000: "错误或无效的token", 1010: "无法获取鹞石服务器地址列表",
        1202: "订阅实时行情失败", -1: ""}


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="vxdata")
    return caplog


def lines(caplog):
    return [(record.levelname, record.getMessage()) for record in caplog.records]


@pytest.mark.parametrize("status", [0, 1000, 1010, 1202, -1])
def test_status_policy(module, log, status):
    failed = status != 0
    text = TEXT[status]

    assert module.c_status_ok(status) is (not failed)
    assert lines(log) == []

    assert module.c_status_fail(status) is failed
    assert module.c_status_fail(status, "vxi_x") is failed
    assert module.c_status_fail(status, cfunname=None) is failed
    debug = [("DEBUG", "invoke c fun error code={}, error info={}".format(status, text)),
             ("DEBUG", "invoke c fun=vxi_x error code={}, error info={}".format(status, text)),
             ("DEBUG", "invoke c fun error code={}, error info={}".format(status, text))]
    assert lines(log) == (debug if failed else [])
    log.clear()

    assert module.abnormal_check(status) is None
    assert lines(log) == ([("WARNING", "error code={}, error info={}".format(status, text))]
                          if failed else [])
    log.clear()

    decorated = module.abnormal_check_decorator(lambda *args, **kwargs: status)
    assert decorated(1, key=2) == status
    assert len(log.records) == (1 if failed else 0)


def test_abnormal_check_decorator_returns_the_very_object_and_wraps(module, log):
    result = object.__new__(type("Status", (), {"__eq__": lambda self, other: True}))

    def produce(a, b=None):
        """doc"""
        return result
    decorated = module.abnormal_check_decorator(produce)
    assert decorated(1, b=2) is result
    assert (decorated.__name__, decorated.__doc__, decorated.__wrapped__) == ("produce", "doc", produce)
    assert lines(log) == []


def test_an_exception_of_the_wrapped_function_skips_the_check(module, log):
    def fail():
        raise ValueError("boom")
    with pytest.raises(ValueError, match="boom"):
        module.abnormal_check_decorator(fail)()
    assert lines(log) == []


def test_policy_reads_rebound_module_attributes(module, monkeypatch):
    seen = []

    class Logger:
        def debug(self, text):
            seen.append(("debug", text))

        def warning(self, text):
            seen.append(("warning", text))
    monkeypatch.setattr(module, "vxdatalogger", Logger())
    monkeypatch.setattr(module, "CSDK_OPERATE_SUCCESS", 1000)
    assert module.c_status_ok(1000) is True
    module.abnormal_check(0)
    assert seen == [("warning", "error code=0, error info=成功")]


def recorder():
    calls = []

    def func(*args, **kwargs):
        calls.append((args, kwargs))
        return "result"
    return func, calls


ARRAY = bytearray(b"ab")
PLAIN = b"ab"


@pytest.mark.parametrize("argument, passed", [
    ("SHSE.600000", b"SHSE.600000"),
    ("", b""),
    (PLAIN, PLAIN),
    (ARRAY, ARRAY),
    (None, None),
    (True, True),
    (7, 7),
])
def test_adapt_to_python3_converts_str_and_nothing_else(module, argument, passed):
    func, calls = recorder()
    wrapper = module.adapt_to_python3(func)
    assert wrapper(argument, key=argument) == "result"
    (args, kwargs), = calls
    assert args == (passed,) and kwargs == {"key": passed}
    if not isinstance(argument, str):
        assert args[0] is argument and kwargs["key"] is argument


def test_adapt_to_python3_refuses_non_ascii_text_before_the_call(module):
    func, calls = recorder()
    wrapper = module.adapt_to_python3(func)
    for args, kwargs in [(("é",), {}), ((), {"symbols": "SHSE.浦发"})]:
        with pytest.raises(UnicodeEncodeError):
            wrapper(*args, **kwargs)
    assert calls == []


def test_adapt_to_python3_leaves_the_callers_mapping_and_keys_alone(module, monkeypatch):
    func, calls = recorder()
    wrapper = module.adapt_to_python3(func)
    mapping = {"symbols": "a"}
    wrapper(**mapping)
    assert mapping == {"symbols": "a"} and calls[0][1] == {"symbols": b"a"}
    monkeypatch.setattr(module, "IS_PY2", True)
    wrapper("a")
    assert calls[1][0] == ("a",)
    assert wrapper.__name__ == "wrapper" and module.adapt_to_python3.__doc__.startswith("\n     ")


def test_platform_predicates(module):
    assert (module.is_linux(), module.is_windows()) == (True, False)


def test_docstrings_of_the_predicates(module):
    assert module.c_status_ok.__doc__ == "\n    c api 调用返回值status是否ok\n    "
    assert module.c_status_fail.__doc__ == "\n    c api 调用返回值status是否fail\n    "
    assert module.abnormal_check.__doc__ is None


# Argument errors: raised before the library is called.
@pytest.mark.parametrize("call, error, text", [
    (lambda m: m.py_vxi_set_token(None), TypeError, "expected bytes, NoneType found"),
    (lambda m: m.py_vxi_set_token(5), TypeError, "expected bytes, int found"),
    (lambda m: m.py_vxi_set_token(token=b"x"), TypeError, "py_vxi_set_token() takes no keyword arguments"),
    (lambda m: m.py_vxi_subscribe(b"a", b"tick"), TypeError,
     "py_vxi_subscribe() takes exactly 3 positional arguments (2 given)"),
    (lambda m: m.py_vxi_current(symbols=b"a", fields=b"", x=1), TypeError,
     "py_vxi_current() got an unexpected keyword argument 'x'"),
    (lambda m: m.py_vxi_current(b"a", b"", symbols=b"b"), TypeError,
     "py_vxi_current() got multiple values for keyword argument 'symbols'"),
    (lambda m: m.py_vxi_current(b"a", None), TypeError, "expected bytes, NoneType found"),
    (lambda m: m.py_vxi_get_serv_addr("ds-é"), UnicodeEncodeError, ""),
    (lambda m: m.py_vxi_set_timer("1000"), TypeError, "an integer is required"),
    (lambda m: m.py_vxi_set_timer(2 ** 31), OverflowError, "value too large to convert to int"),
    (lambda m: m.py_vxi_set_timer(interval=1), TypeError, "py_vxi_set_timer() takes no keyword arguments"),
    (lambda m: m.py_vxi_get_c_version(1), TypeError, "py_vxi_get_c_version() takes no arguments (1 given)"),
    (lambda m: m.py_vxi_stop(1), TypeError, "py_vxi_stop() takes no arguments (1 given)"),
    (lambda m: m.py_vxi_set_data_callback(), TypeError,
     "py_vxi_set_data_callback() takes exactly one argument (0 given)"),
    (lambda m: m.c_status_ok(), TypeError, "c_status_ok() takes exactly one argument (0 given)"),
])
def test_argument_errors(module, call, error, text):
    with pytest.raises(error) as raised:
        call(module)
    assert text in str(raised.value)


@pytest.mark.parametrize("text", [b"token", bytearray(b"token"), "token", bytearray(), b"tok\0en"])
def test_set_token_takes_every_text_kind(module, text):
    assert module.py_vxi_set_token(text) == 0


def test_c_version_is_bytes(module):
    assert module.py_vxi_get_c_version() == b"3.1.6"
