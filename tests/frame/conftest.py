"""The frame is tested through querydesk, whose settings are process-wide: every test runs
between a save and a restore of them."""

import pytest

from querydesk.helpers import saved_settings


@pytest.fixture(autouse=True)
def keep_settings():
    with saved_settings():
        yield
