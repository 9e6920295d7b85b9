"""The module object, its classes as Python types, and initialisation rules."""

import ctypes
import importlib
import shutil
import subprocess
import sys
import textwrap
import weakref

import pytest

import velt
from scenarios import cost_cap_break, procedural_warning

CLASS_NAMES = ["LLMEvent", "Decision", "CircuitBreakReason", "CorrectionPattern", "Regulator"]


def instances():
    """One object of each class, keyed by class name."""
    decision = cost_cap_break().decide()
    return {
        "LLMEvent": velt.LLMEvent.turn_start("hi"),
        "Decision": decision,
        "CircuitBreakReason": decision.reason,
        "CorrectionPattern": procedural_warning().decide().patterns[0],
        "Regulator": velt.Regulator.for_user("alice"),
    }


def test_module_attributes():
    assert velt.__name__ == "velt"
    assert velt.__doc__ == ""
    assert velt.__version__ == "0.1.0"
    assert velt.__all__ == CLASS_NAMES + ["__version__"]
    assert velt.__file__.endswith(".abi3.so")
    for name in CLASS_NAMES:
        assert isinstance(getattr(velt, name), type)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils nm")
def test_only_the_init_function_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", velt.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_velt"]


def test_repeated_initialisation_returns_the_same_module():
    init = ctypes.PyDLL(velt.__file__).PyInit_velt
    init.restype = ctypes.py_object
    classes = [getattr(velt, name) for name in CLASS_NAMES]
    assert init() is velt
    assert init() is velt
    assert [getattr(velt, name) for name in CLASS_NAMES] == classes
    assert velt.__all__ == CLASS_NAMES + ["__version__"]


def test_reimport_yields_the_same_module_object():
    saved = sys.modules.pop("velt")
    try:
        again = importlib.import_module("velt")
        assert again is saved
        assert again.Regulator is saved.Regulator
    finally:
        sys.modules["velt"] = saved


SUBINTERPRETER_SCRIPT = textwrap.dedent(
    """
    import velt
    try:
        import _interpreters as interpreters
        interpreter = interpreters.create("legacy")
        failure = interpreters.run_string(interpreter, "import velt")
        print(failure.msg if failure is not None else "imported")
    except ImportError:
        import _xxsubinterpreters as interpreters
        try:
            interpreter = interpreters.create(isolated=False)
        except TypeError:
            interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import velt")
            print("imported")
        except interpreters.RunFailedError as failure:
            print(failure)
    """
)


def test_second_interpreter_is_refused():
    result = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_SCRIPT], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert "does not support subinterpreters" in result.stdout


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_identity(name):
    cls = getattr(velt, name)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "velt"
    assert repr(cls) == f"<class 'velt.{name}'>"


@pytest.mark.parametrize("name", CLASS_NAMES)
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, "x"), {"user_id": "alice"})])
def test_classes_cannot_be_called(name, args, kwargs):
    with pytest.raises(TypeError) as raised:
        getattr(velt, name)(*args, **kwargs)
    assert str(raised.value) == f"No constructor defined for {name}"


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (getattr(velt, name),), {})


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_repr_is_the_only_special_method(name):
    own = {key for key in vars(getattr(velt, name)) if key.startswith("__")}
    assert own - {"__doc__", "__module__", "__new__"} == {"__repr__"}


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_instances_have_no_dict_and_no_weakrefs(name):
    obj = instances()[name]
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(AttributeError):
        obj.new_attribute = 1


@pytest.mark.parametrize(
    "name, attribute",
    [
        ("LLMEvent", "kind"),
        ("Decision", "kind"),
        ("Decision", "reason"),
        ("CircuitBreakReason", "tokens_spent"),
        ("CorrectionPattern", "confidence"),
        ("Regulator", "user_id"),
    ],
)
def test_attributes_are_read_only(name, attribute):
    obj = instances()[name]
    before = getattr(obj, attribute)
    with pytest.raises(AttributeError):
        setattr(obj, attribute, before)
    with pytest.raises(AttributeError):
        delattr(obj, attribute)


def test_decision_has_no_spans_attribute():
    with pytest.raises(AttributeError):
        velt.Regulator.for_user("alice").decide().spans  # noqa: B018


@pytest.mark.skipif(sys.version_info < (3, 10), reason="heap types are mutable on 3.9")
@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_are_immutable(name):
    with pytest.raises(TypeError):
        setattr(getattr(velt, name), "extra", 1)
