"""docs/reference.md lists every class, function and method with the signature the module reports."""
import inspect
import pathlib
import re

import pytest

import lumivane_kernel as lk

REFERENCE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "reference.md"
# An entry is a list item opening with `Name(params)`, `Class.method(params)`, or a bare `Name`
# for a class that has no constructor.
ENTRY = re.compile(r"^ *- `([A-Za-z_][\w.]*)(\(.*?\))?`(.*)$", re.M)
NAMES = [n for n in lk.__all__ if n != "__version__"]
CLASSES = [n for n in NAMES if isinstance(getattr(lk, n), type)]


def entries():
    found = {}
    for name, params, rest in ENTRY.findall(REFERENCE.read_text("utf-8")):
        assert name not in found, f"{name} is listed twice"
        found[name] = (params, rest)
    return found


ENTRIES = entries()


def shown(obj):
    """inspect.signature as the reference writes it: a method without its `self`."""
    sig = inspect.signature(obj)
    params = list(sig.parameters.values())
    if params and params[0].name == "self":
        params = params[1:]
    return str(sig.replace(parameters=params))


def methods(cls):
    return sorted(name for name, member in vars(cls).items()
                  if not name.startswith("_") and not inspect.isgetsetdescriptor(member))


def test_lists_the_module_table_and_nothing_else():
    assert len(NAMES) == 68
    assert sorted(n for n in ENTRIES if "." not in n) == sorted(NAMES)
    # Every method of every class, and no method that does not exist.
    assert sorted(n for n in ENTRIES if "." in n) == sorted(f"{c}.{m}" for c in CLASSES
                                                            for m in methods(getattr(lk, c)))


@pytest.mark.parametrize("name", NAMES)
def test_entry_has_the_reported_signature(name):
    obj = getattr(lk, name)
    params, rest = ENTRIES[name]
    if isinstance(obj, type) and obj.__text_signature__ is None:
        # A class without a constructor has no signature to show; the entry says so.
        assert (params, rest.split(" — ")[0]) == ("", " (no constructor)")
        with pytest.raises(TypeError):
            obj()
    else:
        assert params == shown(obj)


@pytest.mark.parametrize("name", sorted(n for n in ENTRIES if "." in n))
def test_method_entry_has_the_reported_signature(name):
    cls, method = name.split(".")
    assert ENTRIES[name][0] == shown(getattr(getattr(lk, cls), method))
