"""The agent module binds the framework's names from where the installed line keeps them, the
very objects an application of that line imports; on the 1.x line without langchain-classic it
refuses to load and names the package."""

import os
import subprocess
import sys

import pytest

from framework_line import LINE_1, LOCATIONS, framework_name


def test_each_framework_name_is_the_installed_lines_own(agent_module):
    for name in LOCATIONS:
        assert getattr(agent_module, name) is framework_name(name), name
    assert issubclass(agent_module.CustomRunnableAgent, framework_name("RunnableAgent"))


@pytest.mark.skipif(not LINE_1, reason="the 0.3 line keeps the classic agent classes in langchain itself")
def test_without_the_classic_package_the_module_names_it(tmp_path):
    code = ("import sys; sys.modules['langchain_classic'] = None\n"
            "try:\n    import brisova_ai_sdk.agent\n"
            "except ModuleNotFoundError as error:\n    print(error.name); print(error)\n")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          env={k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "langchain_classic",
        "No module named 'langchain_classic': brisova_ai_sdk.agent needs it beside langchain 1.x; "
        'install it with: pip install "langchain-classic>=1.1.0,<2"']
