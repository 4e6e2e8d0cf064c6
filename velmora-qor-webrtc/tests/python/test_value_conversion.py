"""Python values to JSON values (and back) as the settings of tubes and of the connectivity test
reach the native side. Numbers show their representation: ("i", n) signed, ("u", n) unsigned,
("f", x) float; objects come back as (key, value) pairs in the order they are held."""

import collections
import enum
import sys

import pytest

import velmora_qor_webrtc_probe as probe


class Text(str):
    pass


class Number(int):
    pass


class Real(float):
    pass


class Items(list):
    pass


class Colour(enum.IntEnum):
    RED = 7


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (False, False),
        (0, ("i", 0)),
        (-5, ("i", -5)),
        (2**63 - 1, ("i", 2**63 - 1)),
        (-(2**63), ("i", -(2**63))),
        (2**63, ("u", 2**63)),
        (2**64 - 1, ("u", 2**64 - 1)),
        (2**64, ("f", float(2**64))),
        (-(2**63) - 1, ("f", float(-(2**63) - 1))),
        (5.0, ("f", 5.0)),
        (-0.25, ("f", -0.25)),
        ("", ""),
        ("tübe ✓", "tübe ✓"),
        (Text("sub"), "sub"),
        (Number(3), ("i", 3)),
        (Colour.RED, ("i", 7)),
        (Real(1.5), ("f", 1.5)),
        ([], []),
        ([1, "a", None, [True, 2.0]], [("i", 1), "a", None, [True, ("f", 2.0)]]),
        (Items([1]), [("i", 1)]),
        ({}, []),
        ({"b": True, "a": 1}, [("a", ("i", 1)), ("b", True)]),
        ({"z": {"y": 1, "x": [{"k": None}]}, "a": []},
         [("a", []), ("z", [("x", [[("k", None)]]), ("y", ("i", 1))])]),
        (collections.OrderedDict([("b", 1), ("a", 2)]), [("a", ("i", 2)), ("b", ("i", 1))]),
        # Kinds JSON has no place for become their str() form.
        ((1, 2), "(1, 2)"),
        (b"ab", "b'ab'"),
        (bytearray(b"x"), "bytearray(b'x')"),
        ({3}, "{3}"),
    ],
)
def test_value_table(value, expected):
    assert probe.to_json(value) == expected


def test_bool_is_never_an_int_and_keys_sort_by_byte_order():
    assert probe.settings({"flag": True, "count": 1, "B": 0, "a": 0.5}) == [
        ("B", ("i", 0)), ("a", ("f", 0.5)), ("count", ("i", 1)), ("flag", True)]


class BadStr:
    def __str__(self):
        raise ValueError("no text for you")


@pytest.mark.parametrize(
    "settings, exc, message",
    [
        ([], RuntimeError, "Settings parameter must be a dictionary."),
        (None, RuntimeError, "Settings parameter must be a dictionary."),
        ("use_turn", RuntimeError, "Settings parameter must be a dictionary."),
        ({1: "x"}, RuntimeError,
         "Dict key is not a string: TypeError: 'int' object is not an instance of 'str'"),
        ({"outer": [{"inner": {None: 1}}]}, RuntimeError,
         "Dict key is not a string: TypeError: 'NoneType' object is not an instance of 'str'"),
        ({"a": [1, float("nan")]}, RuntimeError, "Failed to convert float to JSON number: nan"),
        ({"a": {"b": float("inf")}}, RuntimeError, "Failed to convert float to JSON number: inf"),
        ({"a": float("-inf")}, RuntimeError, "Failed to convert float to JSON number: -inf"),
        ({"a": 10**400}, OverflowError, "int too large to convert to float"),
        ({"a": BadStr()}, ValueError, "no text for you"),
    ],
)
def test_settings_failure_table(settings, exc, message):
    with pytest.raises(exc) as info:
        probe.settings(settings)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_empty_settings_give_an_empty_map():
    assert probe.settings({}) == []


def test_roundtrip_keeps_kinds_and_sorts_keys():
    value = {"b": [1, 2.5, None, True, "x", {"k": 2**64 - 1, "j": 5.0}], "a": -3, "c": False}
    back = probe.roundtrip(value)
    assert back == value
    assert list(back) == ["a", "b", "c"]
    assert list(back["b"][5]) == ["j", "k"]
    assert type(back["c"]) is bool and type(back["a"]) is int
    assert type(back["b"][5]["j"]) is float


def test_nesting_beyond_the_recursion_limit_raises_instead_of_crashing():
    deep = []
    for _ in range(sys.getrecursionlimit() * 4):
        deep = [deep]
    with pytest.raises(RecursionError):
        probe.to_json({"a": deep})
    loop = {}
    loop["self"] = loop
    with pytest.raises(RecursionError):
        probe.settings(loop)


class Shrinks:
    """A value whose str() empties the dictionary being converted."""

    def __init__(self, target):
        self.target = target

    def __str__(self):
        self.target.clear()
        return "gone"


class SwapsKey:
    """A value whose str() replaces a key that the walk has not reached yet."""

    def __init__(self, target):
        self.target = target

    def __str__(self):
        del self.target["z"]
        self.target["y"] = 0
        return "swapped"


def test_dict_changed_by_a_value_ends_the_conversion_with_a_panic():
    settings = {"a": None, "b": None, "c": 1}
    settings["b"] = Shrinks(settings)
    with pytest.raises(BaseException) as info:
        probe.settings(settings)
    assert type(info.value).__name__ == "PanicException"
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "dictionary changed size during iteration"

    settings = {"a": None, "z": 2}
    settings["a"] = SwapsKey(settings)
    with pytest.raises(BaseException) as info:
        probe.settings(settings)
    assert str(info.value) == "dictionary keys changed during iteration"


def test_list_shrunk_by_an_item_stops_at_its_current_length():
    items = [1, None, 3, 4]

    class Pops:
        def __str__(self):
            del items[2:]
            return "p"

    items[1] = Pops()
    assert probe.to_json(items) == [("i", 1), "p"]


def test_warning_for_an_unconvertible_value_names_its_type_not_its_value(run_py):
    r = run_py("""
import logging, time
import velmora_qor_webrtc_probe as p
records = []
class Keep(logging.Handler):
    def emit(self, r):
        records.append((r.name, r.levelno, r.getMessage()))
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
class Credential:
    def __str__(self):
        return "hunter2-secret"
    __repr__ = __str__
p.initialize_logger("host", level=30)
assert p.settings({"password": Credential()}) == [("password", "hunter2-secret")]
end = time.time() + 5
while time.time() < end and not any(n == "velmora_qor_webrtc.python.utils" for n, _, _ in records):
    time.sleep(0.01)
mine = [(lvl, msg) for n, lvl, msg in records if n == "velmora_qor_webrtc.python.utils"]
assert len(mine) == 1, records
level, message = mine[0]
assert level == 30
assert message.startswith("py_any_to_json_value: Unhandled Python type 'Credential', "
                          "falling back to string conversion"), message
assert not any("hunter2" in msg for _, _, msg in records), records
print("ok")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
