"""Shared pieces of the example tests."""

import sys

import pytest


@pytest.fixture
def ready_dir(tmp_path):
    """A working directory whose code environment is ready (it has an interpreter, so nothing is
    installed) and whose media directory holds a chart."""
    env = tmp_path / "code-env"
    (env / "bin").mkdir(parents=True)
    (env / "bin" / "python").symlink_to(sys.executable)
    (tmp_path / "media").mkdir()
    (tmp_path / "media" / "chart.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    return tmp_path
