"""Writes docs/api.md, the API reference, from the package's docstrings and signatures.

Run after changing a public name: /usr/bin/python3 scripts/api_doc.py
"""

import importlib
import inspect
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULES = ["pelorin", "pelorin.rt", "pelorin.pager", "pelorin.codec", "pelorin.spill", "pelorin.host",
           "pelorin.filemap", "pelorin.dask", "pelorin._units", "pelorin._errors",
           "pelorin.__main__", "pelorin.demo"]
# Classes users get from the package but do not construct themselves.
MADE_FOR_YOU = {"Buffer"}


def signature(obj):
    """The signature with annotations as written in the source (aliases kept)."""
    try:
        text = str(inspect.signature(obj))
    except (TypeError, ValueError):
        return ""
    text = re.sub(r"(: |-> )'([^']*)'", r"\1\2", text)
    text = re.sub(r'(: |-> )"([^"]*)"', r"\1\2", text)
    return re.sub(r"ForwardRef\('([^']*)'\)", r"\1", text)  # NamedTuple fields


def entry(lines, title, obj, level):
    lines += [f"{'#' * level} `{title}`", ""]
    doc = inspect.getdoc(obj)
    if doc:
        lines += [doc, ""]


def members(lines, cls, prefix):
    for name, member in vars(cls).items():
        if name.startswith("_") and name not in ("__enter__", "__exit__"):
            continue
        if isinstance(member, property):
            entry(lines, f"{prefix}.{name}", member, 4)
        elif inspect.isfunction(member):
            entry(lines, f"{prefix}.{name}{signature(member)}", member, 4)


def render():
    sys.path.insert(0, str(ROOT))
    lines = ["# API reference", "",
             "Generated from the docstrings by `scripts/api_doc.py`; the guide is "
             "[guide.md](guide.md).", ""]
    for modname in MODULES:
        module = importlib.import_module(modname)
        lines += [f"## `{modname}`", "", inspect.getdoc(module) or "", ""]
        if modname == "pelorin":
            continue  # re-exports only; each name is described in its own module
        for name in module.__all__:
            obj = getattr(module, name)
            qual = f"{modname}.{name}"
            if inspect.isclass(obj):
                sig = "" if name in MADE_FOR_YOU else signature(obj)
                entry(lines, f"class {qual}{sig}", obj, 3)
                members(lines, obj, name)
            elif inspect.isfunction(obj):
                entry(lines, f"{qual}{signature(obj)}", obj, 3)
            elif isinstance(obj, (int, str, bytes)):
                lines += [f"### `{qual} = {obj!r}`", ""]
            elif not inspect.ismodule(obj):
                lines += [f"### `{qual}`", ""]
    return "\n".join(lines).rstrip() + "\n"


if __name__ == "__main__":
    (ROOT / "docs" / "api.md").write_text(render())
