"""master.prepare_env: the set-up for applications prints nothing, tells each step to the
package's logger and to the application's callback, and raises what failed."""

import logging
import os
import zipfile

import pytest

import brisova_ai_sdk.codedesk as codedesk
import brisova_ai_sdk.master as master
from envfixtures import DEFAULT_PACKAGES, interpreter

pytestmark = pytest.mark.usefixtures("codedesk_state")


def local_wheels(folder):
    """Empty wheels of the default packages, so that pip installs them without an index."""
    folder.mkdir()
    for name in DEFAULT_PACKAGES:
        dist = name.replace("-", "_")
        info = "%s-0.0.1.dist-info" % dist
        with zipfile.ZipFile(folder / ("%s-0.0.1-py3-none-any.whl" % dist), "w") as wheel:
            wheel.writestr(info + "/METADATA", "Metadata-Version: 2.1\nName: %s\nVersion: 0.0.1\n" % name)
            wheel.writestr(info + "/WHEEL", "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
            wheel.writestr(info + "/RECORD", "%s/METADATA,,\n%s/WHEEL,,\n%s/RECORD,,\n" % (info, info, info))
    return folder


@pytest.mark.parametrize("index", ["local-wheels", "nothing-to-install"])
def test_steps_go_to_the_logger_and_the_callback_and_nothing_is_printed(tmp_path, monkeypatch, capfd, caplog, index):
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_FIND_LINKS", str(local_wheels(tmp_path / "wheels")) if index == "local-wheels"
                       else str(tmp_path))
    path = str(tmp_path / "env")
    steps = []
    with caplog.at_level(logging.DEBUG, logger="brisova_ai_sdk"):
        if index == "local-wheels":
            assert master.prepare_env(path, lambda *step: steps.append(step)) == interpreter(path)
        else:
            with pytest.raises(RuntimeError) as failed:
                master.prepare_env(path, progress=lambda *step: steps.append(step))
            assert str(failed.value) == "pip could not install: " + ", ".join(DEFAULT_PACKAGES)
    assert capfd.readouterr() == ("", "")
    outcome = "installed" if index == "local-wheels" else "failed"
    expected = [("create", path)] + [(s, p) for p in DEFAULT_PACKAGES for s in ("install", outcome)]
    if index == "local-wheels":
        expected.append(("ready", None))
    assert [(step, package) for step, package, _ in steps] == expected
    elapsed = [seconds for _, _, seconds in steps]
    assert elapsed == sorted(elapsed) and elapsed[0] >= 0
    infos = [r.getMessage() for r in caplog.records if r.getMessage().startswith("set-up: ")]
    assert len(infos) == len(expected) and infos[1].startswith("set-up: install matplotlib (")
    pip_lines = [r for r in caplog.records if r.getMessage().startswith("pip: ")]
    assert len(pip_lines) == len(DEFAULT_PACKAGES)
    assert all(r.levelno == (logging.DEBUG if index == "local-wheels" else logging.WARNING) for r in pip_lines)
    # the environment is finished only when every default package went in
    assert os.path.exists(os.path.join(path, ".brisova-setup-unfinished")) == (index != "local-wheels")
    assert codedesk.python_executable == interpreter(path)


def test_a_ready_environment_reports_ready_only(pip_env, capfd):
    steps = []
    assert master.prepare_env(pip_env, lambda *step: steps.append(step)) == interpreter(pip_env)
    assert [step[:2] for step in steps] == [("ready", None)]
    assert capfd.readouterr() == ("", "")


def test_failures_are_raised_and_the_callback_is_checked(tmp_path, capfd):
    with pytest.raises(TypeError, match="progress must be callable"):
        master.prepare_env(str(tmp_path / "env"), progress="no")
    (tmp_path / "file").write_text("x")
    with pytest.raises((OSError, ValueError)):  # venv.create refuses a file
        master.prepare_env(str(tmp_path / "file"))
    assert capfd.readouterr() == ("", "")

