"""brisova_ai_sdk: a tool-calling chat agent that answers questions about one SQL database.

The modules ``querydesk``, ``codedesk``, ``agent`` and ``master`` are native extensions;
``api`` is the vendor-service client; ``cli`` is the ``brisova-ask`` command.
"""

import logging as _logging

# The package logs under "brisova_ai_sdk" (agent.ask's steps and failures); nothing is shown
# unless the application configures logging.
_logging.getLogger(__name__).addHandler(_logging.NullHandler())


def __getattr__(name: str) -> str:
    # The version is read from the installed distribution on first use: importlib.metadata
    # costs more than the rest of the package's import.
    if name != "__version__":
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    from importlib import metadata

    try:
        version = metadata.version(__name__)
    except metadata.PackageNotFoundError:  # a source tree on the path, not an installed package
        version = "0+unknown"
    globals()["__version__"] = version
    return version


def __dir__() -> "list[str]":
    return sorted(set(globals()) | {"__version__"})
