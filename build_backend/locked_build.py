"""The package's build backend: scikit-build-core, one build at a time per checkout.

Builds share the build tree build/{wheel_tag} so that a repeat build recompiles only what
changed; two builds started at once (two `pip install .` from one checkout) would write the same
files, so each build waits for an exclusive lock on build/.lock before it starts.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import sys
from typing import Any, Iterator

from scikit_build_core import build as _backend
from scikit_build_core.build import *  # noqa: F401,F403  (the hooks this module does not wrap)

_LOCK = os.path.join("build", ".lock")


@contextlib.contextmanager
def _one_build_at_a_time() -> Iterator[None]:
    os.makedirs(os.path.dirname(_LOCK), exist_ok=True)
    with open(_LOCK, "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print("brisova_ai_sdk: another build of this checkout is running; waiting for it to end",
                  file=sys.stderr, flush=True)
            fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def build_wheel(wheel_directory: str, config_settings: Any = None, metadata_directory: Any = None) -> str:
    with _one_build_at_a_time():
        return _backend.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_editable(wheel_directory: str, config_settings: Any = None, metadata_directory: Any = None) -> str:
    with _one_build_at_a_time():
        return _backend.build_editable(wheel_directory, config_settings, metadata_directory)
