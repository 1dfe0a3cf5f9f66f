"""The build-version check: a module loaded by another minor version of the host warns."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

import brisova_ai_sdk
import brisova_ai_sdk.querydesk as querydesk


def other_interpreter():
    """A newer Python 3 interpreter (it exports everything the build links), or None."""
    candidates = [shutil.which("python3.%d" % minor) for minor in range(8, 16)]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")))
    for path in filter(None, candidates):
        probe = subprocess.run(
            [path, "-c", "import sys, sysconfig; print(sys.version_info[1], sysconfig.get_config_var('EXT_SUFFIX'))"],
            capture_output=True, text=True)
        if probe.returncode != 0:
            continue
        minor, suffix = probe.stdout.split()
        if int(minor) > sys.version_info[1]:
            return path, int(minor), suffix
    return None


@pytest.fixture(scope="module")
def foreign(tmp_path_factory):
    found = other_interpreter()
    if found is None:
        pytest.skip("no Python 3 interpreter of another minor version on this machine")
    path, minor, suffix = found
    package = tmp_path_factory.mktemp("foreign") / "brisova_ai_sdk"
    package.mkdir()
    shutil.copy(os.path.join(os.path.dirname(brisova_ai_sdk.__file__), "__init__.py"), package / "__init__.py")
    shutil.copy(querydesk.__file__, package / ("querydesk" + suffix))
    return path, minor, str(package.parent)


def run(interpreter, cwd, *options):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    code = "import sys; sys.path.insert(0, %r); import brisova_ai_sdk.querydesk" % cwd
    return subprocess.run([interpreter, "-E", "-s", *options, "-c", code],
                          cwd=cwd, capture_output=True, text=True, env=env, timeout=60)


def expected_warning(minor):
    return ("RuntimeWarning: compile time Python version %d.%d of module 'brisova_ai_sdk.querydesk' "
            "does not match runtime version 3.%d" % (sys.version_info[0], sys.version_info[1], minor))


def test_other_version_warns_and_goes_on_loading(foreign):
    interpreter, minor, cwd = foreign
    done = run(interpreter, cwd)
    assert expected_warning(minor) in done.stderr
    # Loading went on into the body: its first statement imports a driver, which the foreign
    # interpreter's isolated environment does not have.
    assert "in init brisova_ai_sdk.querydesk" in done.stderr
    assert "ModuleNotFoundError: No module named 'pymysql'" in done.stderr


def test_warnings_as_errors_fail_the_import_with_the_warning(foreign):
    interpreter, minor, cwd = foreign
    done = run(interpreter, cwd, "-W", "error::RuntimeWarning")
    assert done.returncode == 1
    assert done.stderr.rstrip().endswith(expected_warning(minor))
    assert "pymysql" not in done.stderr
