# Type stubs of the native module brisova_ai_sdk.codedesk: the private virtual environment, its
# packages and the code runner.
env_path: str | None
python_executable: str | None
execution_timeout: int | float | None  # seconds for one code run; None: no limit

def initialize_environment(env_path_param: str) -> None:
    """Records `env_path_param` as the environment's folder and sets it up: creates the
    virtual environment and installs the default packages when nothing exists there yet, and
    records its interpreter in `python_executable`.
    """

def ensure_virtual_environment() -> None:
    """Creates the virtual environment at `env_path` unless it exists, and records its
    interpreter in `python_executable`.
    """

def install_defaults() -> None:
    """Installs the default packages (matplotlib, scikit-learn, numpy, statsmodels, pandas,
    scipy) into the environment, one pip run each.
    """

def safe_install_modules(module_names: list[str]) -> None:
    """Installs `module_names` into the environment with pip, one run each, and prints
    "Installation successful."; a failure is printed, not raised.
    """

def install_dependencies(dependencies: list[str]) -> None:
    """Installs each of `dependencies` into the environment with pip, one run each (pip's own
    output goes to the console; its exit status is not checked).
    """

def execute_code(code: str) -> str:
    """Runs `code` as a program of the environment's interpreter, in the working directory,
    and returns what it printed, or "An error occurred--: " followed by its error output.
    """

def _sandbox_problem() -> str | None:  # settings.sandbox_problem() calls it
    """None when this system can confine the code runs (settings.sandbox_code); otherwise why not."""

def _sandbox_shortfall() -> str | None:  # settings.sandbox_shortfall() calls it
    """None when confined runs get the whole sandbox here (or none at all); otherwise what they go without."""

def _sandbox_bounds() -> dict[str, str]:  # settings.sandbox_bounds() calls it
    """Which bound holds for each resource of a confined run here, with the settings now."""
