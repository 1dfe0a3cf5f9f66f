"""Import time of each module against importing its host packages alone, each sample in a
fresh interpreter."""

import os
import subprocess
import sys
import tempfile

from report import alone, compare
from timing import interleaved

SECTION = "5. import time (fresh interpreter per sample)"
TARGET = ("<=", 0.010)

CODEDESK_HOST = "import subprocess, venv, tempfile, os"
AGENT_HOST = """\
from langchain.pydantic_v1 import BaseModel, Field
from langchain.tools import StructuredTool
from langchain.agents import AgentExecutor
from langchain_openai import ChatOpenAI
from langchain.prompts import ChatPromptTemplate, MessagesPlaceholder
from langchain.agents.format_scratchpad.openai_tools import format_to_openai_tool_messages
from langchain.agents.output_parsers.openai_tools import OpenAIToolsAgentOutputParser
from langchain_core.messages import AIMessage, HumanMessage
from langchain.agents.agent import RunnableAgent
from langchain_community.callbacks import get_openai_callback
import brisova_ai_sdk.querydesk
import brisova_ai_sdk.codedesk
import brisova_ai_sdk.api
from dotenv import load_dotenv"""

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
