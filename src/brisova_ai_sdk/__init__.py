"""brisova_ai_sdk: a tool-calling chat agent that answers questions about one SQL database.

The modules ``querydesk``, ``codedesk``, ``agent`` and ``master`` are native extensions;
``api`` is the vendor-service client; ``cli`` is the ``brisova-ask`` command.
"""

from importlib import metadata as _metadata

try:
    __version__ = _metadata.version(__name__)
except _metadata.PackageNotFoundError:  # a source tree on the path, not an installed package
    __version__ = "0+unknown"
