"""Importing the agent module in a fresh interpreter: the notices the framework gives about its
own packages when we load them (the pydantic_v1 shim on the 0.3 line, the community package's
end on the 1.x line) warn nobody, and every other warning is shown as before."""

import os
import subprocess
import sys

import pytest

from framework_line import LINE_1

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


# The notice as the application's own import of the package still gives it.
OWN_IMPORT = {
    False: ("langchain.pydantic_v1", "import langchain.pydantic_v1", "langchain.pydantic_v1"),
    True: ("langchain_community", "import langchain_community", "`langchain-community` is being sunset"),
}


def test_the_framework_notice_still_reaches_an_application_that_imports_the_package(tmp_path):
    module, statement, shown = OWN_IMPORT[LINE_1]
    done = run(tmp_path, "import brisova_ai_sdk.agent, sys; del sys.modules[%r]; %s" % (module, statement))
    assert done.returncode == 0
    assert shown in done.stderr
