# Type stubs of the native module brisova_ai_sdk.master: the set-up entry points. Its body
# star-imports codedesk, so codedesk's public names are here as well (its variables as
# copies taken at import).
from collections.abc import Callable
from typing import Final

from brisova_ai_sdk.codedesk import ensure_virtual_environment as ensure_virtual_environment
from brisova_ai_sdk.codedesk import execute_code as execute_code
from brisova_ai_sdk.codedesk import initialize_environment as initialize_environment
from brisova_ai_sdk.codedesk import install_defaults as install_defaults
from brisova_ai_sdk.codedesk import install_dependencies as install_dependencies

# codedesk's variables as they were when this module loaded: copies that nothing reads, so
# assigning them changes nothing (codedesk.execution_timeout and codedesk's set-up are live).
env_path: Final[str | None]
python_executable: Final[str | None]
execution_timeout: Final[int | float | None]

def initialize_env(env_path: str) -> None:
    """Sets up the code environment at `env_path` (codedesk's initialize_environment); a
    failure is printed, not raised.
    """

def safe_install_modules(module_names: list[str]) -> None:
    """Calls install_dependencies with a list of module names and handles any errors.

    :param module_names: A list of strings representing the names of the modules to install.
    """

def prepare_env(env_path: str, progress: Callable[[str, str | None, float], object] | None = None) -> str:
    """Sets up the code environment at `env_path` as initialize_env does, printing nothing.

    pip's output is kept (logged at DEBUG); each step is logged on the ``brisova_ai_sdk`` logger
    at INFO and passed to ``progress(step, package, elapsed)`` when given: "create" (package: the
    folder), "install" and then "installed" or "failed" for each default package, then "ready"
    (package None); `elapsed` counts seconds from the call. Returns the environment's interpreter;
    a failure is raised (RuntimeError naming the packages pip could not install), not printed.
    """
