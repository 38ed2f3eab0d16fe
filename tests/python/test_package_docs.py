import doctest
import importlib
import inspect

import pytest

PUBLIC = ["pelorin", "pelorin._errors", "pelorin.rt", "pelorin.pager", "pelorin.codec", "pelorin.spill", "pelorin.host",
          "pelorin.filemap", "pelorin.dask", "pelorin._units", "pelorin.__main__",
          "pelorin.demo", "pelorin._runner"]


@pytest.mark.parametrize("name", PUBLIC)
def test_examples_in_docstrings_run(name):
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.failed == 0


@pytest.mark.parametrize("name", PUBLIC)
def test_every_public_name_has_an_example(name):
    module = importlib.import_module(name)
    missing = []
    for attr in module.__all__:
        obj = getattr(module, attr)
        if inspect.isclass(obj) or inspect.isfunction(obj) or inspect.ismodule(obj):
            if ">>>" not in (inspect.getdoc(obj) or ""):
                missing.append(attr)
    assert missing == []


# Names offered by more than one module are one object, whichever module they come from.
@pytest.mark.parametrize("where, home, name", [
    ("pelorin", "pelorin.pager", "transparent"),
    ("pelorin.rt", "pelorin.pager", "transparent"),
    ("pelorin.rt", "pelorin.spill", "spill_root"),
    ("pelorin", "pelorin.rt", "Runtime"),
])
def test_names_are_importable_from_each_module_that_offers_them(where, home, name):
    module = importlib.import_module(where)
    assert getattr(module, name) is getattr(importlib.import_module(home), name)


def test_the_api_reference_is_up_to_date():
    import pathlib
    import runpy

    root = pathlib.Path(__file__).resolve().parents[2]
    render = runpy.run_path(str(root / "scripts" / "api_doc.py"))["render"]
    assert (root / "docs" / "api.md").read_text() == render(), \
        "docs/api.md is stale: run /usr/bin/python3 scripts/api_doc.py"


def test_the_readme_python_blocks_run(tmp_path, monkeypatch, capsys):
    import pathlib
    import re

    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", readme, re.S)
    assert len(blocks) >= 2
    for code in blocks:
        exec(compile(code, "README.md", "exec"), {})
        # Each block prints what it promises, and every line it prints says something.
        printed = capsys.readouterr().out.splitlines()
        assert printed and all(line.strip() for line in printed), code
    assert "True" in printed  # the transparent block compressed to stay in its budget


def test_the_guide_recipe_for_one_npy_larger_than_memory(tmp_path, monkeypatch, capsys):
    # Both blocks as written, on a small file of 70 rows (three slabs of 32, the last of
    # 6); each must give NumPy's result on the whole array, to the bit.
    import pathlib
    import re

    import numpy as np

    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    monkeypatch.chdir(tmp_path)
    guide = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide.md").read_text()
    section = guide.split("### One `.npy` larger than memory\n")[1].split("\n### ")[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 2
    data = np.random.default_rng(5).normal(3.0, 2.0, (70, 5000)).astype(np.float32)
    np.save("signals.npy", data)
    expected = data - data.mean(axis=1, keepdims=True)
    expected /= expected.std(axis=1, keepdims=True)
    for code, out in zip(blocks, ["normalised.npy", "normalised-memmap.npy"]):
        exec(compile(code, "guide.md", "exec"), {})
        assert capsys.readouterr().out == "70 5000\n"
        got = np.load(out)
        assert got.dtype == np.float32 and got.tobytes() == expected.tobytes(), out
