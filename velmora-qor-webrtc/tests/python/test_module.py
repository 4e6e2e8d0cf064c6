import importlib
import os
import re
import subprocess
import sys
import sysconfig
import tempfile

import pytest

import velmora_qor_webrtc as m


def test_version_and_exported_names():
    assert m.__version__ == "2.2.8"
    assert m.__all__ == [
        "PyTubeRegistry",
        "PyCloseConnectionReason",
        "initialize_logger",
        "set_verbose_logging",
        "shutdown_runtime_from_python",
        "__version__",
    ]


def test_text_signatures_and_docs():
    assert m.initialize_logger.__text_signature__ == "(logger_name, verbose=None, level=20)"
    assert m.set_verbose_logging.__text_signature__ == "(enabled)"
    assert m.shutdown_runtime_from_python.__text_signature__ == "()"
    assert m.set_verbose_logging.__doc__ == "Set verbose logging flag (callable from Python)"
    assert m.shutdown_runtime_from_python.__doc__.splitlines() == [
        "Python-callable function to explicitly shutdown the runtime",
        "This should be called before Python process exit to ensure clean thread termination",
    ]


def test_reimport_after_removal_from_module_cache():
    del sys.modules["velmora_qor_webrtc"]
    again = importlib.import_module("velmora_qor_webrtc")
    assert again.__version__ == "2.2.8"
    assert again is not m


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda: m.initialize_logger(), TypeError,
         "initialize_logger() missing 1 required positional argument: 'logger_name'", None),
        (lambda: m.initialize_logger(5), TypeError,
         "'int' object is not an instance of 'str'", "while processing 'logger_name'"),
        (lambda: m.initialize_logger(None), TypeError,
         "'None' is not an instance of 'str'", "while processing 'logger_name'"),
        (lambda: m.initialize_logger("x", verbose="yes"), TypeError,
         "'str' object is not an instance of 'bool'", "while processing 'verbose'"),
        (lambda: m.initialize_logger("x", level=2**31), OverflowError,
         "number too large to fit in target type", "while processing 'level'"),
        (lambda: m.initialize_logger("x", level=-(2**31) - 1), OverflowError,
         "number too small to fit in target type", "while processing 'level'"),
        (lambda: m.initialize_logger("x", None, 20, 4), TypeError,
         "initialize_logger() takes from 1 to 3 positional arguments but 4 were given", None),
        (lambda: m.initialize_logger("x", colour=1), TypeError,
         "initialize_logger() got an unexpected keyword argument 'colour'", None),
        (lambda: m.initialize_logger("x", logger_name="y"), TypeError,
         "initialize_logger() got multiple values for argument 'logger_name'", None),
        (lambda: m.set_verbose_logging(1), TypeError,
         "'int' object is not an instance of 'bool'", "while processing 'enabled'"),
        (lambda: m.set_verbose_logging(True, False), TypeError,
         "set_verbose_logging() takes 1 positional arguments but 2 were given", None),
    ],
)
def test_argument_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
    if note is not None:
        assert info.value.__notes__ == [note]


def test_no_argument_function_rejects_arguments():
    with pytest.raises(TypeError):
        m.shutdown_runtime_from_python(1)


def _dynamic_symbols(path, which):
    out = subprocess.run(["nm", "-D", which, path], capture_output=True, text=True,
                         check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def _symbols_python_provides():
    """What the interpreter exports to extension modules: Debian's python3 links libpython
    statically and exports its API from the executable; a shared libpython counts too."""
    provided = _dynamic_symbols(os.path.realpath(sys.executable), "--defined-only")
    libdir = sysconfig.get_config_var("LIBDIR") or ""
    soname = sysconfig.get_config_var("INSTSONAME") or ""
    for candidate in (os.path.join(libdir, soname),
                      os.path.join(libdir, sysconfig.get_config_var("MULTIARCH") or "", soname)):
        if soname and os.path.isfile(candidate):
            provided |= _dynamic_symbols(candidate, "--defined-only")
    return provided


def test_undefined_python_symbols_are_all_in_the_limited_api(tmp_path):
    """No stable-ABI symbol list ships with Debian's Python, so the check is against the limited
    API's declarations: every symbol the module takes from the interpreter must be declared by
    Python.h with Py_LIMITED_API set to 3.10 (compile a file that takes each one's address)."""
    so = m.__file__
    undefined = _dynamic_symbols(so, "--undefined-only")
    names = sorted((undefined & _symbols_python_provides())
                   | {n for n in undefined if re.match(r"^_?Py", n)})
    assert "PyModuleDef_Init" in names and "PyType_FromSpec" in names
    src = tmp_path / "abi_check.c"
    body = "\n".join(f"  (const void*)&{n}," for n in names)
    src.write_text(
        "#define Py_LIMITED_API 0x030A0000\n#include <Python.h>\n"
        f"const void* const used[] = {{\n{body}\n}};\n")
    include = sysconfig.get_paths()["include"]
    r = subprocess.run(["gcc", "-c", "-Werror", "-Wimplicit-function-declaration",
                        f"-I{include}", str(src), "-o", str(tmp_path / "abi_check.o")],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    defined = _dynamic_symbols(so, "--defined-only")
    assert "PyInit_velmora_qor_webrtc" in defined
    exported_py = [n for n in defined if n.startswith("Py")]
    assert exported_py == ["PyInit_velmora_qor_webrtc"]


def test_limited_api_check_catches_a_symbol_outside_it(tmp_path):
    """The compile check above must fail for a symbol only the full API declares."""
    src = tmp_path / "abi_check.c"
    src.write_text("#define Py_LIMITED_API 0x030A0000\n#include <Python.h>\n"
                   "const void* const used[] = { (const void*)&_PyObject_GetDictPtr };\n")
    include = sysconfig.get_paths()["include"]
    r = subprocess.run(["gcc", "-c", "-Werror", "-Wimplicit-function-declaration",
                        f"-I{include}", str(src), "-o", str(tmp_path / "abi_check.o")],
                       capture_output=True, text=True)
    assert r.returncode != 0
