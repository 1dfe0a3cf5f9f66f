"""The Python floor that pyproject.toml declares is the one its pinned dependencies install on."""

import importlib.metadata
import pathlib
import tomllib

from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet

PYPROJECT = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"


def lowest_minor(specifiers):
    """The lowest 3.x that every specifier set admits."""
    for minor in range(0, 40):
        if all(f"3.{minor}.0" in s for s in specifiers):
            return minor
    raise AssertionError("no Python 3 version admitted by all of " + ", ".join(map(str, specifiers)))


def test_declared_floor_is_the_highest_floor_of_the_pinned_dependencies():
    project = tomllib.loads(PYPROJECT.read_text())["project"]
    declared = SpecifierSet(project["requires-python"])
    needed = []
    for line in project["dependencies"]:
        requirement = Requirement(line)
        (pin,) = requirement.specifier
        assert pin.operator == "==", line
        installed = importlib.metadata.metadata(requirement.name)
        assert installed["Version"] == pin.version, line
        needed.append(SpecifierSet(installed.get("Requires-Python") or ""))
    floor = lowest_minor(needed)
    assert lowest_minor([declared]) == floor
