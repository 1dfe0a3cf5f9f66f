"""Test doubles for applications: a scripted chat model and a vendor service on 127.0.0.1.

Run your own questions through a real agent, a real database and real code runs, with the
model's replies written by you, in your tests or on a laptop without a model key::

    from brisova_ai_sdk import agent, querydesk, testing

    question = "How many orders are there?"
    with testing.ChatModel({question: [
        testing.tool_call("ExecutePostgresSQLQuery", sql_query="SELECT count(*) FROM orders"),
        testing.final_answer("There are 42 orders.", sql_queries=["SELECT count(*) FROM orders"]),
    ]}) as model:
        model.patch_env(monkeypatch)          # or: os.environ.update(model.env)
        executor = agent.create_agent_for(database, "any-text", str(tmp_path / "media"))
        record = agent.ask(executor, "any-text", question)
        assert record.answer["answer"] == "There are 42 orders."
        model.requests_for(question)          # what the agent sent the model, round by round

``ChatModel`` answers by question: each question (the text of the request's last user message)
has its list of replies, and a request takes the reply of its round (how many replies of the
model it already carries), so questions may be asked in any order, from any threads. A question
without a script, or asked once too often, gets HTTP 500 with a message saying so, and the client
is told not to retry. ``ScriptedChatModel`` hands out one list of replies in order instead.

``VendorService`` speaks the vendor service's wire format (``BRISOVA_API_URL``): it answers the
model settings and records the usage reports.

Replies: ``tool_call(name, **arguments)`` and ``tool_calls((name, arguments), ...)`` check the
tool's name and argument names against ``TOOLS``; ``final_answer(...)`` writes the JSON answer the
agent's instructions ask for; ``text_reply`` any final text; ``error_reply`` an HTTP error.

Every server listens on 127.0.0.1 on a free port and closes each connection after its response,
so a stopped one is unreachable at once. Nothing here reaches the network.
"""

from __future__ import annotations

import itertools
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import TracebackType
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

__all__ = [
    "TOOLS", "SQL_TOOL", "SCHEMA_TOOL", "CODE_TOOL",
    "ChatModel", "ScriptedChatModel", "VendorService",
    "tool_call", "tool_calls", "final_answer", "text_reply", "error_reply",
]

Reply = Dict[str, Any]
Headers = Dict[str, str]

# The agent's tools: name -> the arguments it takes (name -> JSON type, required or not).
#: The schema tools take ``tables``, ``pattern`` and ``offset`` only with
#: ``settings.schema_catalogue`` on; without it they take no argument.
TOOLS: Dict[str, Dict[str, Tuple[str, bool]]] = {
    "GetDatabaseSchema": {"tables": ("array of strings", False), "pattern": ("string", False),
                          "offset": ("integer", False)},
    "GetPostgresDatabaseSchema": {"tables": ("array of strings", False), "pattern": ("string", False),
                                  "offset": ("integer", False)},
    "GetMsSQLDatabaseSchema": {"tables": ("array of strings", False), "pattern": ("string", False),
                               "offset": ("integer", False)},
    "ExecuteSQLQuery": {"sql_query": ("string", True)},
    "ExecutePostgresSQLQuery": {"sql_query": ("string", True)},
    "ExecuteMsSQLQuery": {"sql_query": ("string", True)},
    "ExecutePythonCode": {"code": ("string", True)},
}
#: The SQL tool of each engine name that ``create_agent`` takes.
SQL_TOOL: Dict[str, str] = {"MySQL": "ExecuteSQLQuery", "PostgreSQL": "ExecutePostgresSQLQuery",
                            "MsSQL": "ExecuteMsSQLQuery"}
#: The schema tool of each engine name.
SCHEMA_TOOL: Dict[str, str] = {"MySQL": "GetDatabaseSchema", "PostgreSQL": "GetPostgresDatabaseSchema",
                               "MsSQL": "GetMsSQLDatabaseSchema"}
#: The code tool, the same for every engine.
CODE_TOOL = "ExecutePythonCode"

CHAT_PATHS = ("/v1/chat/completions", "/chat/completions")


# --- replies -----------------------------------------------------------------------------------
def _usage(prompt_tokens: int, completion_tokens: int) -> Dict[str, int]:
    return {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
            "total_tokens": prompt_tokens + completion_tokens}


def text_reply(content: str, prompt_tokens: int = 11, completion_tokens: int = 7,
               model: Optional[str] = None) -> Reply:
    """A final reply of the model: this text, finish_reason "stop"."""
    return {"kind": "text", "content": content, "usage": _usage(prompt_tokens, completion_tokens),
            "model": model}


def final_answer(answer: str, sql_queries: Sequence[str] = (), python_code: str = "", image_url: str = "",
                 prompt_tokens: int = 11, completion_tokens: int = 7) -> Reply:
    """A final reply in the JSON shape the agent's instructions ask for: the keys "answer",
    "sql_queries", "python-code" and "image_url"."""
    content = json.dumps({"answer": answer, "sql_queries": list(sql_queries), "python-code": python_code,
                          "image_url": image_url})
    return text_reply(content, prompt_tokens, completion_tokens)


def _checked_call(name: str, arguments: Union[Mapping[str, Any], str]) -> Tuple[str, str]:
    if name not in TOOLS:
        raise ValueError("no tool %r: the agent's tools are %s" % (name, ", ".join(TOOLS)))
    if isinstance(arguments, str):
        return name, arguments  # sent unchanged, e.g. to send broken arguments
    unknown = set(arguments) - set(TOOLS[name])
    if unknown:
        raise ValueError("%s takes no argument %s (it takes: %s)" % (
            name, ", ".join(sorted(unknown)), ", ".join(TOOLS[name]) or "none"))
    return name, json.dumps(dict(arguments))


def tool_calls(*calls: Tuple[str, Union[Mapping[str, Any], str]], content: Optional[str] = None,
               prompt_tokens: int = 13, completion_tokens: int = 5, model: Optional[str] = None,
               check: bool = True) -> Reply:
    """A reply asking for several tool calls at once: each a (tool name, arguments) pair, the
    arguments a mapping sent as JSON, or a text sent as it is (to send arguments that are not
    JSON). Unknown tool or argument names raise ValueError, unless `check` is False (to test
    what the agent does with a call it cannot serve)."""
    if check:
        written = [_checked_call(name, arguments) for name, arguments in calls]
    else:
        written = [(name, a if isinstance(a, str) else json.dumps(dict(a))) for name, a in calls]
    return {"kind": "tool_calls", "calls": written, "content": content,
            "usage": _usage(prompt_tokens, completion_tokens), "model": model}


def tool_call(name: str, **arguments: Any) -> Reply:
    """A reply asking for one tool call: ``tool_call("ExecutePostgresSQLQuery", sql_query="...")``,
    ``tool_call("ExecutePythonCode", code="...")``, ``tool_call("GetPostgresDatabaseSchema")``."""
    return tool_calls((name, arguments))


def error_reply(status: int, message: str = "scripted failure", body: Any = None, retry: bool = False) -> Reply:
    """An HTTP error. `body` (any JSON value) replaces the OpenAI-style error body. The client is
    told not to retry unless `retry` (then it retries after 1 ms, taking the next reply)."""
    if body is None:
        body = {"error": {"message": message, "type": "stub_error", "param": None, "code": None}}
    return {"kind": "error", "status": status, "body": body, "retry": retry}


# --- the HTTP server under the stand-ins -------------------------------------------------------
class JsonHttpStub:
    """A JSON server on 127.0.0.1: a subclass implements ``_handle(method, path, headers, body)``
    returning ``(status, payload, headers)``, the payload bytes or a JSON value. With an
    `ssl_context` (server side) it speaks HTTPS."""

    def __init__(self, ssl_context: Optional[ssl.SSLContext] = None) -> None:
        self._server: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None
        self.ssl_context = ssl_context

    @property
    def port(self) -> int:
        if self._server is None:
            raise RuntimeError("the server is not running (use it in a with block, or call start())")
        return int(self._server.server_address[1])

    def start(self) -> "JsonHttpStub":
        server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        if self.ssl_context is not None:
            # The handshake runs in accept(); a failed one only drops that connection.
            server.socket = self.ssl_context.wrap_socket(server.socket, server_side=True)
        setattr(server, "stub", self)
        server.daemon_threads = True
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            if self._thread is not None:
                self._thread.join()
            self._server = None

    def __enter__(self) -> Any:
        return self.start()

    def __exit__(self, kind: Optional[type], value: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.stop()

    def _handle(self, method: str, path: str, headers: Any, body: bytes) -> Tuple[int, Any, Headers]:
        raise NotImplementedError


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _serve(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        stub: JsonHttpStub = getattr(self.server, "stub")
        status, payload, headers = stub._handle(self.command, self.path, self.headers, body)
        if not isinstance(payload, bytes):
            payload = json.dumps(payload).encode("utf-8")
        headers = dict(headers)
        headers.setdefault("Content-Type", "application/json")
        self.close_connection = True
        try:
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up waiting

    do_GET = do_POST = do_PUT = do_DELETE = _serve

    def log_message(self, format: str, *args: Any) -> None:
        pass


def _error(status: int, message: str) -> Tuple[int, Any, Headers]:
    return status, {"error": {"message": message, "type": "stub_error", "param": None, "code": None}}, {
        "x-should-retry": "false"}


# --- the chat model ------------------------------------------------------------------------------
class _ChatService(JsonHttpStub):
    """The chat-completions service under both chat models; a subclass picks each reply."""

    def __init__(self) -> None:
        super().__init__()
        self.requests: List[Dict[str, Any]] = []
        self._call_ids = itertools.count(1)
        self._answer_ids = itertools.count(1)
        self._lock = threading.Lock()

    @property
    def base_url(self) -> str:
        """The address to give the OpenAI client (``OPENAI_API_BASE``)."""
        return "http://127.0.0.1:%d/v1" % self.port

    @property
    def env(self) -> Dict[str, str]:
        """The environment that points the agent at this model in local mode: ``OPENAI_API_BASE``
        and a stand-in ``OPENAI_API_KEY``."""
        return {"OPENAI_API_BASE": self.base_url, "OPENAI_API_KEY": "sk-testing-stand-in"}

    def patch_env(self, monkeypatch: Any) -> None:
        """Sets `env` through pytest's `monkeypatch` (put back after the test), and removes what
        would point the agent elsewhere: ``BRISOVA_API_URL`` and ``OPENAI_BASE_URL``."""
        for name in ("BRISOVA_API_URL", "OPENAI_BASE_URL"):
            monkeypatch.delenv(name, raising=False)
        for name, value in self.env.items():
            monkeypatch.setenv(name, value)

    def _next_reply(self, body: Dict[str, Any]) -> Optional[Reply]:
        """The reply to this request (called with the lock held); None when there is none."""
        raise NotImplementedError

    def _missing(self, number: int, body: Dict[str, Any]) -> str:
        raise NotImplementedError

    def _handle(self, method: str, path: str, headers: Any, raw: bytes) -> Tuple[int, Any, Headers]:
        authorization = headers.get("Authorization")
        if method != "POST" or path not in CHAT_PATHS:
            return _error(404, "ChatStub serves only POST %s, not %s %s" % (CHAT_PATHS[0], method, path))
        try:
            body = json.loads(raw.decode("utf-8"))
        except ValueError:
            return _error(400, "ChatStub: request body is not JSON")
        with self._lock:
            self.requests.append({"path": path, "authorization": authorization, "body": body})
            number = len(self.requests)
            if body.get("stream"):
                return _error(400, "ChatStub does not stream; request #%d asked for stream=true" % number)
            reply = self._next_reply(body)
            if reply is None:
                return _error(500, self._missing(number, body))
        if reply["kind"] == "error":
            reply_headers = {"x-should-retry": "true", "retry-after-ms": "1"} if reply["retry"] else {
                "x-should-retry": "false"}
            return reply["status"], reply["body"], reply_headers
        message: Dict[str, Any] = {"role": "assistant", "content": reply["content"]}
        finish_reason = "stop"
        if reply["kind"] == "tool_calls":
            message["tool_calls"] = [
                {"id": "call_stub_%d" % next(self._call_ids), "type": "function",
                 "function": {"name": name, "arguments": arguments}}
                for name, arguments in reply["calls"]]
            finish_reason = "tool_calls"
        answer = {
            "id": "chatcmpl-stub-%d" % next(self._answer_ids),
            "object": "chat.completion",
            "created": int(time.time()),
            "model": reply["model"] or body.get("model"),
            "choices": [{"index": 0, "message": message, "logprobs": None, "finish_reason": finish_reason}],
            "usage": dict(reply["usage"]),
        }
        return 200, answer, {}


class ScriptedChatModel(_ChatService):
    """An OpenAI-compatible chat-completions service whose replies are handed out in order.

    ``requests`` lists every request: its path, its "authorization" header and its JSON body
    (the messages and the tools the model was sent). The answer echoes the request's "model"
    unless the reply names another. A used-up script answers HTTP 500 and tells the client not to
    retry, so a test that asks once too often fails at once."""

    def __init__(self, script: Iterable[Reply] = ()) -> None:
        super().__init__()
        self.script: List[Reply] = list(script)

    @property
    def remaining(self) -> int:
        """Number of scripted replies not yet used."""
        return len(self.script)

    def add(self, *replies: Reply) -> None:
        with self._lock:
            self.script.extend(replies)

    def _next_reply(self, body: Dict[str, Any]) -> Optional[Reply]:
        return self.script.pop(0) if self.script else None

    def _missing(self, number: int, body: Dict[str, Any]) -> str:
        return "ChatStub script exhausted: request #%d has no scripted reply" % number


class ChatModel(_ChatService):
    """A chat model whose replies are keyed by question: `scripts` maps the text of a question to
    its list of replies, the first for the question itself, the next after the first tool results,
    and so on. ``add(question, *replies)`` extends a question's script. ``requests`` lists every
    request as ``ScriptedChatModel`` does; ``requests_for(question)`` those of one question."""

    def __init__(self, scripts: Optional[Mapping[str, Sequence[Reply]]] = None) -> None:
        super().__init__()
        self.scripts: Dict[str, List[Reply]] = {q: list(r) for q, r in (scripts or {}).items()}

    def add(self, question: str, *replies: Reply) -> None:
        with self._lock:
            self.scripts.setdefault(question, []).extend(replies)

    @staticmethod
    def question_of(body: Mapping[str, Any]) -> Optional[str]:
        """The question of a request: the text of its last user message."""
        users = [m.get("content") for m in body.get("messages", []) if m.get("role") == "user"]
        return users[-1] if users else None

    @staticmethod
    def round_of(body: Mapping[str, Any]) -> int:
        """How many replies of the model the request carries."""
        return sum(1 for m in body.get("messages", []) if m.get("role") == "assistant")

    def _next_reply(self, body: Dict[str, Any]) -> Optional[Reply]:
        question = self.question_of(body)
        replies = self.scripts.get(question) if question is not None else None
        rounds = self.round_of(body)
        return replies[rounds] if replies is not None and rounds < len(replies) else None

    def _missing(self, number: int, body: Dict[str, Any]) -> str:
        question = self.question_of(body)
        if question is None or question not in self.scripts:
            return "ChatModel has no script for the question %r (request #%d)" % (question, number)
        return "ChatModel script exhausted: the question %r has %d replies, request #%d asks for reply %d" % (
            question, len(self.scripts[question]), number, self.round_of(body) + 1)

    def requests_for(self, question: str) -> List[Dict[str, Any]]:
        """That question's requests, in order."""
        with self._lock:
            return [r for r in self.requests if self.question_of(r["body"]) == question]


# --- the vendor service --------------------------------------------------------------------------
ENDPOINTS = {"settings": ("GET", "/v1/model-settings"), "usage": ("POST", "/v1/usage")}
DEFAULT_SETTINGS: Dict[str, Any] = {"model_name": "gpt-4o-mini", "temperature": 0, "api_key": "sk-stub-openai-key"}


class VendorService(JsonHttpStub):
    """The vendor service: GET /v1/model-settings answers `settings` (which may lack keys), POST
    /v1/usage records the JSON body in ``usage_reports`` and answers {"status": "recorded"}. A
    wrong or missing bearer key gets 401 {"error": "invalid vendor key"}. ``requests`` lists every
    request (method, path, authorization, content_type, body). ``fail``, ``set_reply`` and
    ``delay`` change one endpoint's behaviour. With an `ssl_context` it serves HTTPS."""

    def __init__(self, vendor_key: str = "vendor-test-key", settings: Optional[Mapping[str, Any]] = None,
                 ssl_context: Optional[ssl.SSLContext] = None) -> None:
        super().__init__(ssl_context)
        self.vendor_key = vendor_key
        self.settings: Dict[str, Any] = dict(DEFAULT_SETTINGS if settings is None else settings)
        self.requests: List[Dict[str, Any]] = []
        self.usage_reports: List[Any] = []
        self._replies: Dict[str, Tuple[int, bytes, Headers]] = {}
        self._delays: Dict[str, float] = {}
        self._lock = threading.Lock()

    def set_reply(self, endpoint: str, status: int, body: Any, headers: Optional[Mapping[str, str]] = None) -> None:
        """Answer `endpoint` ("settings" or "usage") with this reply from now on: `body` is bytes
        or text sent as is, or any other value sent as JSON. The bearer key is still checked first."""
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        self._replies[self._check(endpoint)] = (status, body, dict(headers or {}))

    def fail(self, endpoint: str, status: int = 500, message: str = "internal error") -> None:
        self.set_reply(endpoint, status, {"error": message})

    def delay(self, endpoint: str, seconds: float) -> None:
        """Sleep this long before answering `endpoint`."""
        self._delays[self._check(endpoint)] = seconds

    @staticmethod
    def _check(endpoint: str) -> str:
        if endpoint not in ENDPOINTS:
            raise ValueError("endpoint must be one of %s" % sorted(ENDPOINTS))
        return endpoint

    @property
    def base_url(self) -> str:
        """The address to set as ``BRISOVA_API_URL``."""
        return "%s://127.0.0.1:%d" % ("http" if self.ssl_context is None else "https", self.port)

    @property
    def env(self) -> Dict[str, str]:
        """``BRISOVA_API_URL`` pointing at this service."""
        return {"BRISOVA_API_URL": self.base_url}

    def patch_env(self, monkeypatch: Any) -> None:
        """Sets `env` through pytest's `monkeypatch`."""
        for name, value in self.env.items():
            monkeypatch.setenv(name, value)

    def _handle(self, method: str, path: str, headers: Any, body: bytes) -> Tuple[int, Any, Headers]:
        authorization = headers.get("Authorization")
        content_type = headers.get("Content-Type")
        with self._lock:
            self.requests.append({"method": method, "path": path, "authorization": authorization,
                                  "content_type": content_type, "body": body})
        endpoint = next((name for name, route in ENDPOINTS.items() if route[1] == path), None)
        if endpoint is None:
            return 404, {"error": "no such endpoint: %s" % path}, {}
        if ENDPOINTS[endpoint][0] != method:
            return 405, {"error": "%s does not take %s" % (path, method)}, {}
        time.sleep(self._delays.get(endpoint, 0))
        if authorization != "Bearer " + self.vendor_key:
            return 401, {"error": "invalid vendor key"}, {}
        if endpoint in self._replies:
            return self._replies[endpoint]
        if endpoint == "settings":
            return 200, dict(self.settings), {}
        if content_type != "application/json":
            return 415, {"error": "usage report must be application/json"}, {}
        try:
            report = json.loads(body.decode("utf-8"))
        except ValueError:
            return 400, {"error": "usage report is not JSON"}, {}
        with self._lock:
            self.usage_reports.append(report)
        return 200, {"status": "recorded"}, {}
