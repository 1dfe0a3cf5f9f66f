"""On a machine without unixODBC, importing querydesk (which loads pyodbc for every engine) fails
with an ImportError that says what to install."""

import subprocess
import sys

# pyodbc's import as it fails where libodbc.so.2 is missing: the loader's own message.
IMPORT_WITHOUT_LIBODBC = """
import importlib.abc, sys

class NoLibodbc(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "pyodbc":
            raise ImportError(sys.argv[1], name="pyodbc")
        return None

sys.meta_path.insert(0, NoLibodbc())
try:
    import brisova_ai_sdk.querydesk
except ImportError as error:
    print(type(error).__name__, error.name, type(error.__cause__).__name__)
    print(error)
"""


def import_querydesk(loader_message):
    done = subprocess.run([sys.executable, "-c", IMPORT_WITHOUT_LIBODBC, loader_message], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_a_missing_libodbc_names_what_to_install():
    loader_message = "libodbc.so.2: cannot open shared object file: No such file or directory"
    kind, message = import_querydesk(loader_message)
    assert kind == "ImportError pyodbc ImportError"
    assert message.startswith(loader_message + ": pyodbc, which this module loads for every engine, needs the "
                              "unixODBC library. Install it ")
    assert "apt-get install unixodbc" in message and "brew install unixodbc" in message


def test_another_import_error_of_pyodbc_is_left_as_it_is():
    assert import_querydesk("pyodbc is broken") == ["ImportError pyodbc NoneType", "pyodbc is broken"]
