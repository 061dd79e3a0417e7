"""The dictionary-backed record classes."""
import copy
import traceback

import pytest

from vxdata.csdk import tessel

FIELDS = {
    "QuoteItemLikeDict2": ["bid_p", "bid_v", "ask_p", "ask_v"],
    "TickLikeDict2": ["quotes", "symbol", "created_at", "price", "open", "high", "low",
                      "cum_volume", "cum_amount", "cum_position", "last_amount", "last_volume",
                      "trade_type", "receive_local_time"],
    "BarLikeDict2": ["symbol", "eob", "bob", "open", "close", "high", "low", "volume", "amount",
                     "pre_close", "position", "frequency", "receive_local_time"],
}
WRITABLE = {"QuoteItemLikeDict2": False, "TickLikeDict2": True, "BarLikeDict2": True}
MEMBERS = ["__module__", "__slots__", "__init__", "__getitem__", "__setitem__",
           "__getattr__", "__setattr__", "__str__", "__repr__"]


def raises(error, action):
    try:
        action()
    except error:
        return True
    return False


def empty_record_reads_none(cls, fields):
    record = cls({})
    return (all(getattr(record, f) is None for f in fields)
            and record["price"] is None and record.anything is None
            and str(record) == repr(record) == "{}")


def key_data_is_an_item_the_slot_an_attribute(cls, fields):
    data = {}
    record = cls(data)
    first = record["data"] is None and record.data is data
    record["data"] = 5
    second = data == {"data": 5} and record.data is data and record["data"] == 5
    other = {"symbol": "x"}
    record.data = other
    return first and second and record.data is other and record["symbol"] == "x"


def attribute_writes_land_in_the_dictionary(cls, fields):
    data = {}
    record = cls(data)
    for name in fields + ["extra"]:
        setattr(record, name, name.upper())
    return (data == {name: name.upper() for name in fields + ["extra"]}
            and all(record[n] == getattr(record, n) == n.upper() for n in fields + ["extra"]))


def property_object_writes_when_it_has_a_setter(cls, fields):
    data = {}
    record = cls(data)
    prop = getattr(cls, fields[0])
    if WRITABLE[cls.__name__]:
        prop.__set__(record, 1)
        return data == {fields[0]: 1} and prop.fset.__name__ == prop.fget.__name__ == fields[0]
    return raises(AttributeError, lambda: prop.__set__(record, 1)) and data == {}


def member_names_are_stored_as_keys(cls, fields):
    data = {}
    record = cls(data)
    record.__init__ = "stored"
    return data == {"__init__": "stored"} and record["__init__"] == "stored" and callable(record.__init__)


def records_share_their_dictionary(cls, fields):
    data = {}
    first, second = cls(data), cls(data)
    first[fields[1]] = 1
    data[fields[2]] = 2
    return second[fields[1]] == 1 and getattr(first, fields[2]) == 2


def every_name_tests_present(cls, fields):
    record = cls({"none": None})
    return hasattr(record, "whatever") and record.none is record.missing is None


def none_in_the_slot_fails_reads_and_writes(cls, fields):
    record = cls({})
    record.data = None
    return (raises(AttributeError, lambda: getattr(record, fields[0]))
            and raises(AttributeError, lambda: record["x"])
            and raises(AttributeError, lambda: record.x)
            and raises(TypeError, lambda: record.__setitem__("x", 1))
            and raises(TypeError, lambda: setattr(record, "x", 1))
            and str(record) == repr(record) == "None")


def any_object_is_accepted_until_used(cls, fields):
    record = cls([1, 2])
    return raises(AttributeError, lambda: record["x"]) and str(record) == "[1, 2]"


def deletion_never_reaches_the_dictionary(cls, fields):
    data = {fields[0]: 1, "x": 2}
    record = cls(data)

    def delete_item():
        del record[fields[0]]
    ok = (raises(AttributeError, delete_item)
          and raises(AttributeError, lambda: delattr(record, fields[0]))
          and raises(AttributeError, lambda: delattr(record, "x"))
          and data == {fields[0]: 1, "x": 2})
    del record.data
    return ok


def an_empty_slot_fails_at_once(cls, fields):
    # After del, or made without the constructor: no endless recursion.
    emptied = cls({})
    del emptied.data
    bare = cls.__new__(cls)
    return all(raises(AttributeError, action) for record in (emptied, bare) for action in (
        lambda: record.data, lambda: record["x"], lambda: getattr(record, fields[0]),
        lambda: record.anything, lambda: str(record), lambda: setattr(record, "x", 1)))


def iteration_and_membership_go_over_the_keys(cls, fields):
    record = cls({fields[0]: 1, "x": 2})
    return (list(record) == [fields[0], "x"] and fields[0] in record and "y" not in record
            and 0 not in record)


def a_copy_shares_the_dictionary(cls, fields):
    record = cls({"x": 1})
    return copy.copy(record).data is record.data


def failures_name_the_member_in_the_traceback(cls, fields):
    record = cls(None)
    try:
        getattr(cls, fields[0]).fget(record)
    except AttributeError as error:
        names = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
        return names[-1] == "tessel.{}.{}".format(cls.__name__, fields[0])
    return False


def members_count_their_arguments(cls, fields):
    record = cls({})
    expected = [
        (lambda: cls(), "__init__() takes exactly 2 positional arguments (1 given)"),
        (lambda: record.__getitem__(), "__getitem__() takes exactly 2 positional arguments (1 given)"),
        (lambda: record.__setattr__("a"), "__setattr__() takes exactly 3 positional arguments (2 given)"),
        (lambda: record.__str__(1), "__str__() takes exactly one argument (2 given)"),
        (lambda: getattr(cls, fields[0]).fget(record, 1),
         "{}() takes exactly one argument (2 given)".format(fields[0])),
        (lambda: cls.__repr__(self=record), "__repr__() takes no keyword arguments"),
        (lambda: cls({}, other=1), "__init__() got an unexpected keyword argument 'other'"),
    ]
    if WRITABLE[cls.__name__]:
        expected.append((lambda: getattr(cls, fields[0]).fset(record),
                         "{}() takes exactly 2 positional arguments (1 given)".format(fields[0])))
    for action, text in expected:
        try:
            action()
        except TypeError as error:
            if str(error) != text:
                return str(error)
        else:
            return "no error for " + text
    return True


CASES = [
    empty_record_reads_none, key_data_is_an_item_the_slot_an_attribute,
    attribute_writes_land_in_the_dictionary, property_object_writes_when_it_has_a_setter,
    member_names_are_stored_as_keys, records_share_their_dictionary, every_name_tests_present,
    none_in_the_slot_fails_reads_and_writes, any_object_is_accepted_until_used,
    deletion_never_reaches_the_dictionary, an_empty_slot_fails_at_once,
    iteration_and_membership_go_over_the_keys, a_copy_shares_the_dictionary,
    failures_name_the_member_in_the_traceback, members_count_their_arguments,
]


def cases_of(name):
    return [pytest.param(name, case, id=case.__name__) for case in CASES]


@pytest.mark.parametrize("name, case", cases_of("QuoteItemLikeDict2"))
def test_quote_item_record(name, case):
    assert case(getattr(tessel, name), FIELDS[name]) is True


@pytest.mark.parametrize("name, case", cases_of("TickLikeDict2"))
def test_tick_record(name, case):
    assert case(getattr(tessel, name), FIELDS[name]) is True


@pytest.mark.parametrize("name, case", cases_of("BarLikeDict2"))
def test_bar_record(name, case):
    assert case(getattr(tessel, name), FIELDS[name]) is True


@pytest.mark.parametrize("name", FIELDS)
def test_class_members_in_order(name):
    cls = getattr(tessel, name)
    members = [m for m in vars(cls) if m not in ("__doc__", "data", "__slotnames__")]
    assert members == MEMBERS + FIELDS[name] + ["__iter__", "__contains__"]
    assert cls.__doc__ is None and cls.__dictoffset__ == 0
