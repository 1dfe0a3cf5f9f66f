"""brisova_ai_sdk: a tool-calling chat agent that answers questions about one SQL database.

The modules ``querydesk``, ``codedesk``, ``agent`` and ``master`` are native extensions;
``api`` is the vendor-service client; ``cli`` is the ``brisova-ask`` command.
"""

import logging as _logging
from importlib import metadata as _metadata

# The package logs under "brisova_ai_sdk" (agent.ask's steps and failures); nothing is shown
# unless the application configures logging.
_logging.getLogger(__name__).addHandler(_logging.NullHandler())

try:
    __version__ = _metadata.version(__name__)
except _metadata.PackageNotFoundError:  # a source tree on the path, not an installed package
    __version__ = "0+unknown"
