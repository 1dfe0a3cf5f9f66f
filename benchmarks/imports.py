"""Import time of each module against importing its host packages alone, each sample in a
fresh interpreter. The agent's host packages are those of the agent framework's installed line
(0.3, or 1.x), imported from where that line keeps each name the module binds."""

import os
import subprocess
import sys
import tempfile

from report import alone, compare
from timing import interleaved

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from framework_line import LINE_1, LOCATIONS  # noqa: E402

SECTION = "5. import time (fresh interpreter per sample)"
TARGET = ("<=", 0.010)

CODEDESK_HOST = "import subprocess, venv, tempfile, os"


def framework_imports():
    """One `from ... import ...` a module, in the order the agent module binds the names."""
    by_module = {}
    for name, places in LOCATIONS.items():
        by_module.setdefault(places[LINE_1], []).append(name)
    return ["from %s import %s" % (module, ", ".join(names)) for module, names in by_module.items()]


AGENT_HOST = "\n".join(framework_imports() + [
    "import brisova_ai_sdk.querydesk", "import brisova_ai_sdk.codedesk", "import brisova_ai_sdk.api",
    "from dotenv import load_dotenv"])

MODULES = {
    "querydesk": "import pymysql, pymysql.cursors, psycopg2, psycopg2.extras, pyodbc",
    "codedesk": CODEDESK_HOST,
    "master": CODEDESK_HOST,
    "agent": AGENT_HOST,
}

TEMPLATE = """\
import time, warnings
warnings.simplefilter("ignore")
{before}
__t0 = time.perf_counter()
{imports}
print(time.perf_counter() - __t0)
"""


def sampler(imports, workdir, before=""):
    script = TEMPLATE.format(imports=imports, before=before)

    def sample():
        out = subprocess.run([sys.executable, "-P", "-c", script], cwd=workdir, capture_output=True, text=True,
                             check=True).stdout
        return float(out)
    return sample


def run(quick):
    reps = 5 if quick else 21
    rows = []
    with tempfile.TemporaryDirectory(prefix="brisova-bench-") as workdir:
        for module, host in MODULES.items():
            ours = f"import brisova_ai_sdk.{module}"
            samples = interleaved({"ours": sampler(ours, workdir), "host": sampler(host, workdir),
                                   "after_host": sampler(ours, workdir, before=host)}, reps, warmup=1)
            rows.append(compare(SECTION, ours, samples["ours"], samples["host"], "host packages", "over", TARGET,
                                metric_unit="s", extra={"host_imports": host.splitlines()}))
            # The same quantity without the noise of the host packages' own import: the host
            # packages are loaded first (untimed), then only our module is timed.
            rows.append(alone(SECTION, f"{ours}, host packages loaded first", samples["after_host"], "over",
                              TARGET))
    return rows
