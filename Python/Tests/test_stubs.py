"""The type stubs and the docstrings are part of the surface: the stubs
name every class, function, method, property and parameter the module has,
with the same defaults, and nothing else; everything public has a
docstring."""

import ast
import inspect
import pathlib
import re

import pytest

import korobot

STUBS = pathlib.Path(korobot.__file__).with_name("__init__.pyi")
# Special methods that are part of the surface; the rest come from object.
SURFACE_DUNDERS = {"__init__", "__enter__", "__exit__", "__iter__", "__next__"}


def _split_top_level(text):
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current)
    return parts


def _runtime_parameters(function):
    """(name, default text or None) of each parameter after self."""
    try:
        signature = inspect.signature(function)
        items = [(p.name, None if p.default is inspect.Parameter.empty else repr(p.default))
                 for p in signature.parameters.values()]
    except ValueError:
        # A pybind11 function: its signature is the docstring's first line.
        first = function.__doc__.splitlines()[0]
        inside = first[first.index("(") + 1:first.rindex(")")]
        items = []
        for part in _split_top_level(inside):
            name = part.split(":")[0].strip()
            default = part.split("=", 1)[1].strip() if "=" in part else None
            items.append((name, default))
    return [item for item in items if item[0] != "self"]


def _stub_parameters(node):
    args = node.args.posonlyargs + node.args.args
    defaults = [None] * (len(args) - len(node.args.defaults)) + list(node.args.defaults)
    args, defaults = args + node.args.kwonlyargs, defaults + list(node.args.kw_defaults)
    return [(a.arg, None if d is None else ast.unparse(d)) for a, d in zip(args, defaults) if a.arg != "self"]


def _is_overload(node):
    return any(isinstance(d, ast.Name) and d.id == "overload" for d in node.decorator_list)


def _normal(default):
    return None if default is None else repr(ast.literal_eval(default))


def _stub_module():
    tree = ast.parse(STUBS.read_text())
    classes, functions = {}, {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    is_property = any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list)
                    if _is_overload(item):
                        # Each overload names every parameter; a default it
                        # leaves out or gives as ... narrows the call.
                        kind = members.setdefault(item.name, ("overloads", []))
                        kind[1].append(_stub_parameters(item))
                        continue
                    members[item.name] = ("property", None) if is_property else ("method", _stub_parameters(item))
                elif isinstance(item, ast.AnnAssign):
                    members[item.target.id] = ("attribute", None)
            classes[node.name] = members
        elif isinstance(node, ast.FunctionDef):
            functions[node.name] = _stub_parameters(node)
    return classes, functions


def _runtime_members(cls):
    members = {}
    for name, value in vars(cls).items():
        if name.startswith("_") and name not in SURFACE_DUNDERS:
            continue
        if isinstance(value, type(object.__init__)):
            continue  # a slot of the type itself: no constructor of the module's
        if isinstance(value, property):
            members[name] = ("property", None)
        elif callable(value):
            members[name] = ("method", _runtime_parameters(value))
    return members


STUB_CLASSES, STUB_FUNCTIONS = _stub_module()
# The exceptions defined in Python, each with an instance to look at.
ERRORS = {
    "Error": lambda: korobot.Error(-7, "text", "PushPV"),
    "CallbackError": lambda: korobot.CallbackError("the report callable raised ValueError", 2),
}


def test_the_stubs_name_what_the_module_exports():
    assert sorted(STUB_CLASSES) + sorted(STUB_FUNCTIONS) == \
        sorted(n for n in korobot.__all__ if isinstance(getattr(korobot, n), type)) + \
        sorted(n for n in korobot.__all__ if not isinstance(getattr(korobot, n), type))


@pytest.mark.parametrize("name", sorted(STUB_CLASSES))
def test_each_class_has_the_stubs_members_with_their_parameters(name):
    cls = getattr(korobot, name)
    stub = {k: v for k, v in STUB_CLASSES[name].items() if v[0] != "attribute"}
    runtime = _runtime_members(cls)
    if name in ERRORS:
        # Defined in Python: its attributes are set per instance, __str__ is its own.
        runtime.pop("__str__", None)
        error = ERRORS[name]()
        assert all(hasattr(error, a) for a, v in STUB_CLASSES[name].items() if v[0] == "attribute")
    assert sorted(runtime) == sorted(stub)
    for member, (kind, parameters) in stub.items():
        if kind == "overloads":
            assert runtime[member][0] == "method", f"{name}.{member}"
            got = [(p, _normal(d)) for p, d in runtime[member][1]]
            for overload in parameters:
                assert [p for p, _ in overload] == [p for p, _ in got], f"{name}.{member}"
                for (p, d), (_, runtime_default) in zip(overload, got):
                    assert d in (None, "...") or _normal(d) == runtime_default, f"{name}.{member}({p})"
            continue
        assert runtime[member][0] == kind, f"{name}.{member}"
        if kind == "method":
            got = [(p, _normal(d)) for p, d in runtime[member][1]]
            want = [(p, _normal(d)) for p, d in parameters]
            assert got == want, f"{name}.{member}"


@pytest.mark.parametrize("name", sorted(STUB_FUNCTIONS))
def test_each_function_has_the_stubs_parameters(name):
    got = [(p, _normal(d)) for p, d in _runtime_parameters(getattr(korobot, name))]
    assert got == [(p, _normal(d)) for p, d in STUB_FUNCTIONS[name]]


def test_everything_public_has_a_docstring():
    missing = []
    for name in korobot.__all__:
        item = getattr(korobot, name)
        if not (item.__doc__ or "").strip():
            missing.append(name)
        if isinstance(item, type):
            for member, value in vars(item).items():
                if member.startswith("_") and member not in SURFACE_DUNDERS:
                    continue
                if isinstance(value, type(object.__init__)):
                    continue
                doc = value.__doc__ or ""
                # pybind11 puts the signature on the first line.
                if not re.sub(r"^\w+\(.*\) -> .*$", "", doc, count=1, flags=re.M).strip():
                    missing.append(f"{name}.{member}")
    assert missing == []


def test_the_package_says_it_is_typed():
    assert STUBS.with_name("py.typed").is_file()
