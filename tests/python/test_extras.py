"""The optional integrations stay optional: importing norvex needs none of them, and an
integration whose framework is missing names the extra to install."""

import importlib
import subprocess
import sys

import pytest


def test_importing_norvex_loads_no_framework():
    code = ("import sys, norvex; "
            "names = ('langchain_core', 'llama_index', 'norvex.langchain', 'norvex.llama_index', "
            "'dask', 'distributed', 'norvex.distributed'); "
            "print(sorted(m for m in sys.modules "
            "if any(m == n or m.startswith(n + '.') for n in names)))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == "[]"


@pytest.mark.parametrize("module, framework, extra", [
    ("norvex.langchain", "langchain_core", "norvex[langchain]"),
    ("norvex.llama_index", "llama_index", "norvex[llama-index]"),
])
def test_a_missing_framework_names_the_extra(monkeypatch, module, framework, extra):
    for name in [m for m in sys.modules if m == framework or m.startswith(framework + ".")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, framework, None)  # makes `import framework` fail
    monkeypatch.delitem(sys.modules, module, raising=False)
    with pytest.raises(ImportError, match=extra.replace("[", r"\[").replace("]", r"\]")):
        importlib.import_module(module)


def test_a_dask_client_without_distributed_names_the_extra(monkeypatch, tmp_path):
    from norvex.distributed import ShardedDatabase

    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"norvex\[distributed\]"):
        ShardedDatabase.open(str(tmp_path), shards=2, dimension=4, client=object())
    assert not (tmp_path / "shards.json").exists()
