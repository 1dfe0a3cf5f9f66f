"""The brisova-ask command: one question about a database, put to the agent."""

import argparse
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

def engine_name(text: str) -> str:
    """`text` as one of the engine names MySQL, PostgreSQL or MsSQL (any letter case); an
    argparse error otherwise.
    """

def port_number(text: str) -> int:
    """`text` as a port number from 1 to 65535; an argparse error otherwise."""

def build_parser(prog: Optional[str] = None) -> argparse.ArgumentParser:
    """The command's argument parser (`prog`: the program name it shows)."""

def parse_args(argv: Sequence[str], environ: Mapping[str, str], prog: Optional[str] = None) -> argparse.Namespace:
    """The settings for one question: the command line, then `environ`, then the defaults; a bad setting exits with status 2."""

def load_env_file(argv: Sequence[str], prog: Optional[str] = None) -> None:
    """Loads the settings file named by --env-file in `argv` (default .env) into the
    environment; values already set win. A file that is given but cannot be read exits with status 2.
    """

def ask(args: argparse.Namespace) -> Optional[str]:
    """Sets up the code environment, builds the agent and asks it the question of `args`; the
    answer text, or None when no agent was made.
    """

def parse_answer(answer: str) -> Optional[Dict[str, Any]]:
    """`answer` as a dict when it is the JSON form the agent is asked for, else None."""

def chart_paths(data: Optional[Mapping[str, Any]]) -> Tuple[List[str], List[str]]:
    """(existing, missing): the chart files named by the answer's "image_url" (a text or a
    list).
    """

def report(answer: str) -> int:
    """Prints `answer` and its charts; the exit status."""

def main(argv: Optional[Sequence[str]] = None, prog: Optional[str] = None) -> int:
    """Runs the command with `argv` (default: the program's arguments); the exit status."""

def mcp_main(argv: Optional[Sequence[str]] = None, prog: Optional[str] = None) -> int:
    """Runs brisova-mcp with `argv` (default: the program's arguments); the exit status."""
