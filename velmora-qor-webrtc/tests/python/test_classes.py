"""The module's two classes: how they are made, what they refuse, and the close-reason values."""

import operator
import weakref

import pytest

import velmora_qor_webrtc as m

Reg = m.PyTubeRegistry
Reason = m.PyCloseConnectionReason

REASONS = [
    ("Normal", 0), ("Error", 1), ("Timeout", 2), ("ServerRefuse", 4), ("Client", 5),
    ("Unknown", 6), ("InvalidInstruction", 7), ("GuacdRefuse", 8), ("ConnectionLost", 9),
    ("ConnectionFailed", 10), ("TunnelClosed", 11), ("AdminClosed", 12), ("ErrorRecording", 13),
    ("GuacdError", 14), ("AIClosed", 15), ("AddressResolutionFailed", 16),
    ("DecryptionFailed", 17), ("ConfigurationError", 18), ("ProtocolError", 19),
    ("UpstreamClosed", 20),
]


def test_module_namespace_holds_exactly_the_six_names_in_order():
    assert m.__all__ == ["PyTubeRegistry", "PyCloseConnectionReason", "initialize_logger",
                         "set_verbose_logging", "shutdown_runtime_from_python", "__version__"]
    own = [n for n in vars(m) if not (n.startswith("__") and n.endswith("__"))]
    assert own == m.__all__[:5]


@pytest.mark.parametrize("cls", [Reg, Reason])
def test_classes_are_final_and_their_instances_carry_no_dict_or_weakrefs(cls):
    assert cls.__qualname__ == cls.__name__
    assert cls.__module__ == "velmora_qor_webrtc"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError, match=f"type '{cls.__name__}' is not an acceptable base type"):
        type("Sub", (cls,), {})
    obj = Reg() if cls is Reg else Reason.Normal
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_registry_constructor_binds_no_arguments():
    assert Reg.__text_signature__ == "()"
    assert Reg.__doc__.startswith(
        "Thin wrapper around the native TubeRegistry that adds Python signal callbacks.")
    assert "signal_callback=on_signal" in Reg.__doc__
    assert "settings={\"use_turn\": True}" in Reg.__doc__
    a, b = Reg(), Reg()
    assert a is not b and type(a) is Reg
    for call, message in [
        (lambda: Reg(1), "PyTubeRegistry.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: Reg(1, 2),
         "PyTubeRegistry.__new__() takes 0 positional arguments but 2 were given"),
        (lambda: Reg(tube_id="x"),
         "PyTubeRegistry.__new__() got an unexpected keyword argument 'tube_id'"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_close_reason_attributes_in_definition_order():
    defined = [(k, v) for k, v in vars(Reason).items() if isinstance(v, Reason)]
    assert [(k, v.value()) for k, v in defined] == REASONS


@pytest.mark.parametrize("name, code", REASONS)
def test_close_reason_table(name, code):
    reason = getattr(Reason, name)
    assert repr(reason) == f"PyCloseConnectionReason.{name}"
    assert int(reason) == code and reason.value() == code
    assert type(reason.value()) is int
    assert Reason.from_code(code) is reason
    assert Reason.from_code(code=code) is reason
    assert reason != code
    with pytest.raises(TypeError):
        operator.index(reason)


@pytest.mark.parametrize("code", [3, 21, 22, 23, 24, 255, 65535])
def test_unnamed_codes_give_unknown(code):
    assert Reason.from_code(code) is Reason.Unknown


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda: Reason.from_code(-1), OverflowError, "number too small to fit in target type",
         "while processing 'code'"),
        (lambda: Reason.from_code(65536), OverflowError, "number too large to fit in target type",
         "while processing 'code'"),
        (lambda: Reason.from_code("1"), TypeError,
         "'str' object cannot be interpreted as an integer", "while processing 'code'"),
        (lambda: Reason.from_code(Reason.Error), TypeError,
         "'PyCloseConnectionReason' object cannot be interpreted as an integer",
         "while processing 'code'"),
        (lambda: Reason.from_code(), TypeError,
         "PyCloseConnectionReason.from_code() missing 1 required positional argument: 'code'",
         None),
        (lambda: Reason.from_code(1, 2), TypeError,
         "PyCloseConnectionReason.from_code() takes 1 positional arguments but 2 were given",
         None),
        (lambda: Reason(), TypeError,
         "cannot create 'velmora_qor_webrtc.PyCloseConnectionReason' instances", None),
        (lambda: Reason(0), TypeError,
         "cannot create 'velmora_qor_webrtc.PyCloseConnectionReason' instances", None),
        (lambda: Reason.Normal.value(1), TypeError, None, None),
    ],
)
def test_close_reason_refusals(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    if note is not None:
        assert info.value.__notes__ == [note]


def test_from_code_accepts_index_objects_and_documents_itself():
    class Idx:
        def __index__(self):
            return 12

    assert Reason.from_code(Idx()) is Reason.AdminClosed
    assert Reason.from_code.__text_signature__ == "(code)"
    assert Reason.from_code.__doc__ == "Create from a numeric code"
    assert Reason.value.__text_signature__ == "($self)"
    assert Reason.value.__doc__ == "Get the numeric value of the reason"
    assert Reason.__doc__.splitlines()[:4] == [
        "Python-accessible enum for CloseConnectionReason", "",
        "This enum represents the various reasons why a connection might be closed.",
        "It can be used when calling close_connection() or close_tube() methods.",
    ]
    assert "reason = PyCloseConnectionReason.Normal" in Reason.__doc__
    assert 'registry.close_connection("connection_id", reason.value())' in Reason.__doc__


def test_a_second_module_object_shares_the_classes_and_reasons(run_py):
    r = run_py("""
import importlib, sys
import velmora_qor_webrtc as first
del sys.modules["velmora_qor_webrtc"]
second = importlib.import_module("velmora_qor_webrtc")
assert second is not first
assert second.PyTubeRegistry is first.PyTubeRegistry
assert second.PyCloseConnectionReason is first.PyCloseConnectionReason
assert second.PyCloseConnectionReason.Timeout is first.PyCloseConnectionReason.from_code(2)
assert second.__all__ == first.__all__
print("ok")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
