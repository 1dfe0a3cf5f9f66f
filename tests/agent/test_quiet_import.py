"""Importing the agent module in a fresh interpreter: our own use of the framework's pydantic_v1
shim warns nobody, and every other warning is shown as before."""

import os
import subprocess
import sys

import pytest

WARN_FRAMEWORK = ("from langchain_core._api import warn_deprecated; "
                  "warn_deprecated('0.1', message='framework notice still shown', removal='2.0')")
WARN_PLAIN = "import warnings; warnings.warn('plain notice still shown', UserWarning)"


def run(tmp_path, code, *options):
    environ = {k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"}
    return subprocess.run([sys.executable, *options, "-c", code], cwd=tmp_path, env=environ,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("options", [(), ("-W", "error::DeprecationWarning")])
def test_import_writes_nothing_to_stderr(tmp_path, options):
    done = run(tmp_path, "import brisova_ai_sdk.agent", *options)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "")


@pytest.mark.parametrize("code, shown", [
    (WARN_FRAMEWORK, "framework notice still shown"),
    (WARN_PLAIN, "plain notice still shown"),
])
def test_other_warnings_are_shown_after_the_import(tmp_path, code, shown):
    done = run(tmp_path, "import brisova_ai_sdk.agent; " + code)
    assert done.returncode == 0
    assert shown in done.stderr


def test_the_shim_imported_by_the_application_still_warns(tmp_path):
    done = run(tmp_path, "import brisova_ai_sdk.agent, sys; del sys.modules['langchain.pydantic_v1']; "
                         "import langchain.pydantic_v1")
    assert done.returncode == 0
    assert "langchain.pydantic_v1" in done.stderr
