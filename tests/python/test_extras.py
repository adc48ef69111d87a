"""The optional integrations stay optional: importing norvex needs none of them, and an
integration whose framework is missing names the extra to install."""

import importlib
import subprocess
import sys

import pytest


def test_importing_norvex_loads_no_framework():
    code = ("import sys, norvex; "
            "print(sorted(m for m in sys.modules if m.split('.')[0] in "
            "('langchain_core', 'llama_index', 'norvex.langchain', 'norvex.llama_index')))")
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
