"""Fixtures shared by the code runner's tests."""

import os
import sys

import pytest


@pytest.fixture
def env(tmp_path):
    """A folder that passes for a code environment: bin/python is the test's own interpreter."""
    path = tmp_path / "env"
    (path / "bin").mkdir(parents=True)
    os.symlink(sys.executable, path / "bin" / "python")
    return str(path)
