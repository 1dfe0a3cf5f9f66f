import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

pytest_plugins = ["dbservers", "fixtures.tds", "envfixtures"]


@pytest.fixture(autouse=True)
def plain_settings():
    """Every test starts and ends with the SDK's opt-in settings off (the example command and
    the demo turn the recommended set on in the process that runs them)."""
    from brisova_ai_sdk import settings

    settings.reset()
    yield
    settings.reset()
