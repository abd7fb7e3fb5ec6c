"""The type stubs describe what the module really has."""

import ast
import os

import quorvane


def stub():
    path = os.path.join(os.path.dirname(quorvane.__file__), "__init__.pyi")
    with open(path) as f:
        return ast.parse(f.read())


def public(names):
    return {n for n in names if not n.startswith("_")}


def defined(body):
    out = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            out.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            out.add(node.target.id)
    return out


def test_stubs_name_what_the_package_exports():
    tree = stub()
    assert set(quorvane.__all__) <= defined(tree.body)
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for name, node in classes.items():
        runtime = getattr(quorvane, name)
        described = public(defined(node.body))
        if isinstance(runtime, type) and issubclass(runtime, BaseException):
            described -= {"code", "text"}
        elif hasattr(runtime, "__members__"):  # enums: their values
            assert described == set(runtime.__members__), name
            continue
        actual = public(dir(runtime)).difference(*(public(dir(b)) for b in runtime.__bases__))
        assert described == actual, name
