"""The package as installed: its version matches the installed distribution."""

import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import brisova_ai_sdk

ROOT = Path(__file__).resolve().parent.parent


def test_version_matches_the_metadata_and_the_project():
    project_version = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
    assert brisova_ai_sdk.__version__ == metadata.version("brisova_ai_sdk") == project_version


def test_version_of_a_tree_that_is_not_installed(tmp_path):
    # The package's files on the path without its distribution's metadata.
    package = tmp_path / "brisova_ai_sdk"
    package.mkdir()
    (package / "__init__.py").write_text(Path(brisova_ai_sdk.__file__).read_text())
    done = subprocess.run([sys.executable, "-S", "-c", "import brisova_ai_sdk; print(brisova_ai_sdk.__version__)"],
                          cwd=tmp_path, capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "0+unknown\n", "")


def test_importing_the_package_reads_no_distribution_metadata(tmp_path):
    done = subprocess.run([sys.executable, "-c", "import sys, brisova_ai_sdk, brisova_ai_sdk.querydesk\n"
                           "print('importlib.metadata' in sys.modules, '__version__' in dir(brisova_ai_sdk))\n"
                           "from importlib import metadata\n"
                           "print(brisova_ai_sdk.__version__ == metadata.version('brisova_ai_sdk'))"],
                          cwd=tmp_path, capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "False True\nTrue\n", "")
