"""pyproject.toml's dependencies are compatible ranges around the tested releases, and its Python
floor is the one those releases install on."""

import importlib.metadata
import pathlib
import tomllib

from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.version import Version

PYPROJECT = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"


def dependencies():
    return [Requirement(line) for line in tomllib.loads(PYPROJECT.read_text())["project"]["dependencies"]]


def lowest_minor(specifiers):
    """The lowest 3.x that every specifier set admits."""
    for minor in range(0, 40):
        if all(f"3.{minor}.0" in s for s in specifiers):
            return minor
    raise AssertionError("no Python 3 version admitted by all of " + ", ".join(map(str, specifiers)))


def end_of_series(version):
    """The first release after `version`'s series: the next minor for 0.x, else the next major."""
    major, minor = version.release[0], (version.release + (0,))[1]
    return Version(f"0.{minor + 1}") if major == 0 else Version(f"{major + 1}")


def previous_series(ceiling):
    """The last series before `ceiling`: 0.4 before 0.5, 1 before 2."""
    major, minor = ceiling.release[0], (ceiling.release + (0,))[1]
    return (0, minor - 1) if major == 0 else (major - 1,)


def series(version):
    return version.release[:2] if version.release[0] == 0 else version.release[:1]


def test_each_dependency_is_a_range_from_a_tested_release_to_the_end_of_its_series():
    """A range spans one series, or for the agent framework its two lines (0.3 and the one
    after): from the tested release of the older to the end of the newer, and the release
    installed is in one of them, the one this environment pins (scripts/framework-lines/)."""
    for requirement in dependencies():
        by_operator = {s.operator: Version(s.version) for s in requirement.specifier}
        assert sorted(by_operator) == ["<", ">="] and len(requirement.specifier) == 2, str(requirement)
        floor, ceiling = by_operator[">="], by_operator["<"]
        installed = Version(importlib.metadata.version(requirement.name))
        assert floor <= installed < ceiling, "%s: tested with %s" % (requirement, installed)
        if requirement.name.startswith("langchain"):
            assert series(floor) == (0, 3), str(requirement)
            assert series(installed) in {(0, 3), previous_series(ceiling)}, "%s: %s" % (requirement, installed)
        else:
            assert ceiling == end_of_series(floor), str(requirement)


def test_each_framework_line_pins_a_series_of_the_ranges():
    """The pins of each line lie inside the package's ranges, each within one series."""
    ranges = {r.name: r.specifier for r in dependencies()}
    for line in (PYPROJECT.parent / "scripts" / "framework-lines").glob("*.txt"):
        pins = [Requirement(text) for text in line.read_text().splitlines() if text and not text.startswith("#")]
        for pin in pins:
            by_operator = {s.operator: Version(s.version) for s in pin.specifier}
            floor, ceiling = by_operator[">="], by_operator["<"]
            assert ceiling == end_of_series(floor), "%s: %s" % (line.name, pin)
            if pin.name in ranges:
                assert floor in ranges[pin.name], "%s: %s" % (line.name, pin)


def test_declared_floor_is_the_highest_floor_of_the_tested_dependencies():
    declared = SpecifierSet(tomllib.loads(PYPROJECT.read_text())["project"]["requires-python"])
    needed = [SpecifierSet(importlib.metadata.metadata(r.name).get("Requires-Python") or "") for r in dependencies()]
    assert lowest_minor([declared]) == lowest_minor(needed)

