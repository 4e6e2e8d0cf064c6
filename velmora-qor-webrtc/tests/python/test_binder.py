"""The binder's conventions for the registry's methods: how arguments bind to parameters, how
each kind of parameter is extracted, and how a native failure reaches Python."""

import pytest

import velmora_qor_webrtc_probe as probe

CREATE_TUBE = [("conversation_id", False), ("settings", False), ("trickle_ice", False),
               ("callback_token", False), ("vrelay_server", False), ("client_version", True),
               ("vlt_config", True), ("offer", True), ("signal_callback", True),
               ("tube_id", True), ("enable_multi_channel", True), ("handler_callback", True)]
CLOSE_TUBE = [("tube_id", False), ("reason", True)]
TUBE_FOUND = [("tube_id", False)]
A = "<absent>"


@pytest.mark.parametrize(
    "method, params, args, kwargs, bound",
    [
        ("close_tube", CLOSE_TUBE, ("t",), None, ["t", A]),
        ("close_tube", CLOSE_TUBE, ("t", 5), None, ["t", 5]),
        ("close_tube", CLOSE_TUBE, (), {"reason": None, "tube_id": "t"}, ["t", None]),
        ("close_tube", CLOSE_TUBE, ("t",), {"reason": 2}, ["t", 2]),
        ("create_tube", CREATE_TUBE, ("c", {}, True, "tok"), {"vrelay_server": "v", "tube_id": "x"},
         ["c", {}, True, "tok", "v", A, A, A, A, "x", A, A]),
    ],
)
def test_arguments_bind_by_position_then_by_name(method, params, args, kwargs, bound):
    assert probe.bind_method(method, params, args, kwargs) == bound


@pytest.mark.parametrize(
    "method, params, args, kwargs, message",
    [
        ("create_tube", CREATE_TUBE, ("c", {}, True, "tok"), None,
         "PyTubeRegistry.create_tube() missing 1 required positional argument: 'vrelay_server'"),
        ("create_tube", CREATE_TUBE, ("c", {}, True), None,
         "PyTubeRegistry.create_tube() missing 2 required positional arguments: "
         "'callback_token' and 'vrelay_server'"),
        ("create_tube", CREATE_TUBE, (), {"settings": {}}, "PyTubeRegistry.create_tube() missing 4 "
         "required positional arguments: 'conversation_id', 'trickle_ice', 'callback_token', and "
         "'vrelay_server'"),
        ("create_tube", CREATE_TUBE, tuple(range(13)), None,
         "PyTubeRegistry.create_tube() takes from 5 to 12 positional arguments but 13 were given"),
        ("close_tube", CLOSE_TUBE, ("t", 1, 2), None,
         "PyTubeRegistry.close_tube() takes from 1 to 2 positional arguments but 3 were given"),
        ("tube_found", TUBE_FOUND, ("a", "b"), None,
         "PyTubeRegistry.tube_found() takes 1 positional arguments but 2 were given"),
        ("tube_found", TUBE_FOUND, (), None,
         "PyTubeRegistry.tube_found() missing 1 required positional argument: 'tube_id'"),
        ("tube_found", TUBE_FOUND, ("a",), {"tube": "b"},
         "PyTubeRegistry.tube_found() got an unexpected keyword argument 'tube'"),
        ("close_tube", CLOSE_TUBE, ("t",), {"tube_id": "u"},
         "PyTubeRegistry.close_tube() got multiple values for argument 'tube_id'"),
    ],
)
def test_binding_failures(method, params, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        probe.bind_method(method, params, args, kwargs)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Text(str):
    pass


@pytest.mark.parametrize(
    "kind, value, result",
    [
        ("str", "conv-1", "conv-1"),
        ("str", Text("sub"), "sub"),
        ("str", "ü✓", "ü✓"),
        ("bool", True, True),
        ("bool", False, False),
        ("u16", 0, 0),
        ("u16", 65535, 65535),
        ("u16", Index(7), 7),
        ("u32", 4294967295, 4294967295),
        ("bytes", b"\x00\xff", b"\x00\xff"),
        ("bytes", b"", b""),
        ("byte_list", b"ab", b"ab"),
        ("byte_list", bytearray(b"\x01\x02"), b"\x01\x02"),
        ("byte_list", [0, 255, Index(1)], b"\x00\xff\x01"),
        ("byte_list", (1, 2), b"\x01\x02"),
        ("byte_list", [], b""),
        ("str_list", ["a", "b"], ["a", "b"]),
        ("str_list", ("x",), ["x"]),
        ("str_list", [], []),
    ],
)
def test_extraction_table(kind, value, result):
    got = probe.extract(kind, value)
    assert got == result and type(got) is type(result)


@pytest.mark.parametrize(
    "kind, value, exc, message",
    [
        ("str", 5, TypeError, "'int' object is not an instance of 'str'"),
        ("str", None, TypeError, "'None' is not an instance of 'str'"),
        ("str", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
        ("bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
        ("bool", None, TypeError, "'None' is not an instance of 'bool'"),
        ("bool", "True", TypeError, "'str' object is not an instance of 'bool'"),
        ("u16", -1, OverflowError, "number too small to fit in target type"),
        ("u16", 70000, OverflowError, "number too large to fit in target type"),
        ("u16", 2**80, OverflowError, "number too large to fit in target type"),
        ("u16", -(2**80), OverflowError, "number too small to fit in target type"),
        ("u16", "5", TypeError, "'str' object cannot be interpreted as an integer"),
        ("u16", 1.0, TypeError, "'float' object cannot be interpreted as an integer"),
        ("u32", 2**32, OverflowError, "number too large to fit in target type"),
        ("u32", None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
        ("bytes", bytearray(b"x"), TypeError, "'bytearray' object is not an instance of 'bytes'"),
        ("bytes", "x", TypeError, "'str' object is not an instance of 'bytes'"),
        ("byte_list", "abc", TypeError, "Can't extract `str` to a list"),
        ("byte_list", [256], OverflowError, "number too large to fit in target type"),
        ("byte_list", [1, -1], OverflowError, "number too small to fit in target type"),
        ("byte_list", ["a"], TypeError, "'str' object cannot be interpreted as an integer"),
        ("byte_list", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ("str_list", "abc", TypeError, "Can't extract `str` to a list"),
        ("str_list", ["a", 1], TypeError, "'int' object is not an instance of 'str'"),
        ("str_list", None, TypeError, "'None' is not an instance of 'Sequence'"),
        ("str_list", {"a"}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ],
)
def test_extraction_failures_carry_the_parameter_note(kind, value, exc, message):
    with pytest.raises(exc) as info:
        probe.extract(kind, value)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'value'"]


def test_native_failure_becomes_panic_exception_outside_exception():
    with pytest.raises(BaseException) as info:
        probe.panic("invariant broken: 42")
    err = info.value
    assert str(err) == "invariant broken: 42"
    panic = type(err)
    assert panic.__name__ == "PanicException"
    assert panic.__bases__ == (BaseException,)
    assert not isinstance(err, Exception)
    assert "BaseException" in panic.__doc__ and "panic" in panic.__doc__
    with pytest.raises(panic) as info:
        probe.panic_without_text()
    assert str(info.value) == "native code panicked"
    # Still usable afterwards.
    assert probe.extract("u16", 1) == 1
