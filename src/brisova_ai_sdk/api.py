"""Client of the vendor service: model settings and usage reports.

The agent module asks this client for the chat model's settings
(``BrisovaAPIHandler(brisova_api_key=key).get_openai_data()``) and reports
every answered question with ``send_user_question(key, question, tokens,
total_cost)``.

Settings are read from the process environment at every call, so values that
an environment file loads after this module was imported take effect.

  BRISOVA_API_URL      base address of the vendor service, for example
                       "https://vendor.example.com". Unset or empty: local mode.
  BRISOVA_API_TIMEOUT  seconds one request may take as a whole: name lookup,
                       connect, sending and the complete reply (default 30,
                       at most 86400).
  BRISOVA_USAGE_FILE   local mode: file that receives one JSON line per report
                       (default: unset, reports are dropped). A new file is
                       created readable by its owner only.
  OPENAI_API_KEY       local mode: the OpenAI key (default: unset, None).
  OPENAI_MODEL_NAME    local mode: the model name (default "gpt-4o-mini").
  OPENAI_TEMPERATURE   local mode: the temperature, a finite number (default 0).

Wire format (service mode). Every request carries the vendor key (a text of
visible ASCII characters) as "Authorization: Bearer <key>" and "Accept:
application/json"; request bodies are UTF-8 JSON with "Content-Type:
application/json". Redirects are not followed. The address is parsed once and
the connection goes to the host so parsed; an address with a user part, a
query or a fragment is refused. The key goes over plain http only to a
loopback host (127.0.0.0/8, ::1, localhost resolving to loopback) and such
requests never use a proxy; any other http address raises ValueError before
connecting. https requests use the https proxy of the environment
(https_proxy, with no_proxy) only as a CONNECT tunnel, so TLS runs end to end
with the vendor service, whose certificate is verified against the system's
trusted authorities (SSL_CERT_FILE / SSL_CERT_DIR choose others).

  GET  {base}/v1/model-settings
       2xx: {"model_name": "gpt-4o-mini", "temperature": 0, "api_key": "sk-..."}
       Each of the three members may be missing; a present "model_name" must
       be a non-empty text, "temperature" a finite number and "api_key" a
       non-empty text of visible ASCII characters.
  POST {base}/v1/usage
       body: {"question": "...", "tokens": 1234, "total_cost": 0.00042}
       2xx: a JSON object (returned), or an empty body (returned as {}).

A reply body may be at most 1 MiB. Any other status raises BrisovaAPIError
naming the status and the service's error text: the "error" member of a JSON
object body (a text, or an object's "message"), else the body itself, cut to
200 characters after masking as "***" the vendor key sent (also percent- or
\\u-escaped), anything of the form of an OpenAI key ("sk-...") or a vendor key
("vk-...") and whatever follows "Bearer". A failed connection, a timeout, a
reply cut short or too large, a 2xx body that is not a JSON object and a
settings member of the wrong type raise BrisovaAPIError with status None
(an error body that cannot be read keeps the status). Neither key ever appears
in an error message, a repr or the usage file. Settings with bad values
(address, proxy, timeout, temperature) and an unusable vendor key raise
ValueError before any connection.
"""

import base64
import datetime
import http.client
import io
import ipaddress
import json
import math
import os
import re
import socket
import ssl
import threading
import time
import urllib.parse
import urllib.request
from collections import namedtuple

__all__ = ["BrisovaAPIError", "BrisovaAPIHandler", "send_user_question"]

DEFAULT_TIMEOUT = 30.0
MAX_TIMEOUT = 86400.0
MAX_REPLY_BYTES = 1 << 20
DEFAULT_MODEL_NAME = "gpt-4o-mini"
SETTINGS_PATH = "/v1/model-settings"
USAGE_PATH = "/v1/usage"
ERROR_TEXT_LENGTH = 200
PROXY_HEAD_BYTES = 1 << 16


class BrisovaAPIError(RuntimeError):
    """The vendor service failed, answered with an error, or sent a bad reply."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status


# --- settings -------------------------------------------------------------------

def _setting(name):
    return os.environ.get(name, "").strip()


def _number_setting(name, default):
    text = _setting(name)
    if not text:
        return default
    try:
        value = float(text)
    except ValueError:
        raise ValueError("%s must be a number, got %r" % (name, text)) from None
    if not math.isfinite(value):
        raise ValueError("%s must be a finite number, got %r" % (name, text))
    return value


def _timeout_setting():
    timeout = _number_setting("BRISOVA_API_TIMEOUT", DEFAULT_TIMEOUT)
    if not timeout > 0:
        raise ValueError("BRISOVA_API_TIMEOUT must be a positive number of seconds, got %r" % timeout)
    if timeout > MAX_TIMEOUT:
        raise ValueError("BRISOVA_API_TIMEOUT must be at most %d seconds, got %r" % (MAX_TIMEOUT, timeout))
    return timeout


# --- addresses --------------------------------------------------------------------

_Address = namedtuple("_Address", "scheme host port path shown")
_Proxy = namedtuple("_Proxy", "host port authorization")

_HOST_AND_PORT = re.compile(r"(?:\[(?P<ipv6>[0-9A-Fa-f:.]+)\]|(?P<name>[A-Za-z0-9.-]+))(?::(?P<port>[0-9]{0,5}))?\Z")
_PATH = re.compile(r"[A-Za-z0-9._~!$&'()*+,;=:%/-]*\Z")
_DEFAULT_PORTS = {"http": 80, "https": 443}


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _parse_address(base):
    """Split BRISOVA_API_URL once; the connection goes to exactly what this returns."""
    if any(c in base for c in "@?#"):
        # Credentials in a user part or a query would be shown in error texts.
        raise ValueError("BRISOVA_API_URL must not hold a user part, a query or a fragment")
    scheme, separator, rest = base.partition("://")
    scheme = scheme.lower()
    netloc, slash, path = rest.partition("/")
    if not separator or scheme not in _DEFAULT_PORTS or not netloc:
        raise ValueError("BRISOVA_API_URL must be an http:// or https:// address, got %r" % base)
    match = _HOST_AND_PORT.match(netloc)
    port = int(match.group("port") or _DEFAULT_PORTS[scheme]) if match else 0
    host = (match.group("ipv6") or match.group("name")).lower() if match else ""
    if match and match.group("ipv6"):
        try:
            ipaddress.IPv6Address(host)
        except ValueError:
            host = ""
    if not host or not 0 < port < 65536 or not _PATH.match(path):
        raise ValueError("BRISOVA_API_URL must be an http:// or https:// address with a valid host, "
                         "port and path, got %r" % base)
    if scheme == "http" and not _is_loopback(host):
        raise ValueError("BRISOVA_API_URL uses plain http:// to %s; the vendor key is sent "
                         "only over https:// (plain http only to a loopback host)" % host)
    return _Address(scheme, host, port, (slash + path).rstrip("/"), base.rstrip("/"))


def _https_proxy(host):
    """The proxy that tunnels https requests to `host`, or None."""
    value = urllib.request.getproxies().get("https", "").strip()
    if not value or urllib.request.proxy_bypass(host):
        return None
    parts = urllib.parse.urlsplit(value if "://" in value else "http://" + value)
    problem = "the https proxy setting (https_proxy) must be an http:// proxy address with a valid host and port"
    try:
        port = parts.port or 80
    except ValueError:
        raise ValueError(problem) from None
    if parts.scheme.lower() != "http" or not parts.hostname:
        raise ValueError(problem)
    authorization = None
    if parts.username is not None:
        login = "%s:%s" % (urllib.parse.unquote(parts.username), urllib.parse.unquote(parts.password or ""))
        authorization = "Basic " + base64.b64encode(login.encode("utf-8")).decode("ascii")
    return _Proxy(parts.hostname, port, authorization)


# --- connections bounded by one deadline -------------------------------------------

def _time_left(deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        raise socket.timeout("timed out")
    return left


def _resolve(host, port, deadline):
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        pass
    else:
        return [(socket.AF_INET6 if ip.version == 6 else socket.AF_INET, (host, port))]
    # getaddrinfo takes no timeout: a helper thread lets the deadline end the wait.
    answer = {}

    def look_up():
        try:
            answer["addresses"] = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
        except OSError as err:
            answer["error"] = err

    worker = threading.Thread(target=look_up, name="vendor-address-lookup", daemon=True)
    worker.start()
    worker.join(_time_left(deadline))
    if worker.is_alive():
        raise socket.timeout("timed out")
    if "error" in answer:
        raise answer["error"]
    return [(family, sockaddr[:2]) for family, _, _, _, sockaddr in answer["addresses"]]


def _open_socket(host, port, deadline, loopback_only):
    addresses = _resolve(host, port, deadline)
    if loopback_only:
        addresses = [(family, sockaddr) for family, sockaddr in addresses if _is_loopback(sockaddr[0])]
        if not addresses:
            raise OSError("%s does not resolve to a loopback address" % host)
    failure = None
    for family, sockaddr in addresses:
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.settimeout(_time_left(deadline))
            sock.connect(sockaddr)
            return sock
        except OSError as err:
            sock.close()
            failure = err
    raise failure


class _DeadlineSocket:
    """A connected socket whose every send and receive ends by one deadline.

    Like a socket's own file objects, a reader made by `makefile` keeps the socket open until
    the reader is closed too (the connection closes its side before the reply is read).
    """

    def __init__(self, sock, deadline):
        self.sock = sock
        self._deadline = deadline
        self._readers = 0
        self._closed = False

    def sendall(self, data):
        with memoryview(data) as view, view.cast("B") as pending:
            while pending:
                self.sock.settimeout(_time_left(self._deadline))
                pending = pending[self.sock.send(pending):]

    def recv_into(self, buffer):
        self.sock.settimeout(_time_left(self._deadline))
        return self.sock.recv_into(buffer)

    def makefile(self, mode="rb"):
        self._readers += 1
        return io.BufferedReader(_DeadlineReader(self))

    def reader_closed(self):
        self._readers -= 1
        if self._closed and not self._readers:
            self.sock.close()

    def close(self):
        self._closed = True
        if not self._readers:
            self.sock.close()


class _DeadlineReader(io.RawIOBase):
    def __init__(self, source):
        super().__init__()
        self._source = source

    def readable(self):
        return True

    def readinto(self, buffer):
        return self._source.recv_into(buffer)

    def close(self):
        if not self.closed:
            self._source.reader_closed()
        super().close()


def _open_tunnel(connection, host, port, proxy):
    target = ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)
    lines = ["CONNECT %s HTTP/1.1" % target, "Host: %s" % target]
    if proxy.authorization:
        lines.append("Proxy-Authorization: " + proxy.authorization)
    connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("ascii"))
    head, byte = bytearray(), bytearray(1)
    while not head.endswith(b"\r\n\r\n"):  # byte by byte: nothing of the TLS stream is taken
        if len(head) >= PROXY_HEAD_BYTES or not connection.recv_into(byte):
            raise OSError("the proxy %s:%d closed the tunnel or sent a bad answer" % (proxy.host, proxy.port))
        head += byte
    status = head.split(b"\r\n", 1)[0].split(None, 2)
    if len(status) < 2 or not status[0].startswith(b"HTTP/") or not re.fullmatch(rb"2\d\d", status[1]):
        raise OSError("the proxy %s:%d refused the tunnel (%s)"
                      % (proxy.host, proxy.port, status[1][:3].decode("ascii", "replace") if len(status) > 1 else "?"))


class _Connection(http.client.HTTPConnection):
    """One request's connection: loopback http directly, https through an optional tunnel."""

    def __init__(self, address, proxy, deadline):
        super().__init__(address.host, address.port)
        self.default_port = _DEFAULT_PORTS[address.scheme]
        self._address = address
        self._proxy = proxy
        self._deadline = deadline

    def connect(self):
        address, proxy, deadline = self._address, self._proxy, self._deadline
        if address.scheme == "http":
            self.sock = _DeadlineSocket(_open_socket(address.host, address.port, deadline, True), deadline)
            return
        if proxy is None:
            raw = _open_socket(address.host, address.port, deadline, False)
        else:
            raw = _open_socket(proxy.host, proxy.port, deadline, False)
        try:
            if proxy is not None:
                _open_tunnel(_DeadlineSocket(raw, deadline), address.host, address.port, proxy)
            tls = ssl.create_default_context().wrap_socket(raw, server_hostname=address.host,
                                                           do_handshake_on_connect=False)
        except BaseException:
            raw.close()
            raise
        try:
            tls.settimeout(_time_left(deadline))
            tls.do_handshake()
        except BaseException:
            tls.close()
            raise
        self.sock = _DeadlineSocket(tls, deadline)


class _ReplyTooLarge(Exception):
    pass


def _read_body(response):
    if response.length is not None and response.length > MAX_REPLY_BYTES:
        raise _ReplyTooLarge()
    body = bytearray()
    while True:
        chunk = response.read(min(1 << 16, MAX_REPLY_BYTES + 1 - len(body)))
        if not chunk:
            break
        body += chunk
        if len(body) > MAX_REPLY_BYTES:
            raise _ReplyTooLarge()
    if response.length:
        raise http.client.IncompleteRead(bytes(body), response.length)
    return bytes(body)


_TRANSPORT_ERRORS = (OSError, http.client.HTTPException, ValueError)


def _reason(err):
    if isinstance(err, http.client.BadStatusLine) and not isinstance(err, http.client.RemoteDisconnected):
        return "the reply is not HTTP"  # the line itself may span lines or hold anything
    return str(err) or type(err).__name__


# --- texts from the service ------------------------------------------------------------

_KEY_FORM = re.compile(r"(?:(?<![A-Za-z0-9_%-])|(?<=%[0-9A-Fa-f]{2}))(?:sk|vk)(?:-|%2[Dd])(?:[A-Za-z0-9_-]|%2[Dd]){6,}")
_BEARER = re.compile(r"(?i)\b(bearer)(\s+|%20|\+)[^\s\"'<>,;&]+")


def _key_pattern(key):
    """The key with each character also percent-, \\u- or \\x-escaped."""
    def forms(c):
        code = "%02x" % ord(c)
        hex_code = "[%s%s][%s%s]" % (code[0], code[0].upper(), code[1], code[1].upper())
        return r"(?:%s|%%%s|\\u00%s|\\x%s)" % (re.escape(c), hex_code, hex_code, hex_code)
    return re.compile("".join(forms(c) for c in key))


def _mask(text, key):
    if key:
        text = _key_pattern(key).sub("***", text)
    text = _BEARER.sub(r"\1\2***", text)
    return _KEY_FORM.sub("***", text)


def _decode(body):
    """A JSON body as a value; ValueError when it is not JSON or nested too deeply."""
    try:
        return json.loads(body.decode("utf-8"))
    except RecursionError:
        raise ValueError("nested too deeply") from None


def _error_text(body, key):
    text = body.decode("utf-8", "replace").strip()
    try:
        data = _decode(body)
    except ValueError:
        data = None
    if isinstance(data, dict) and data.get("error"):
        error = data["error"]
        text = str(error.get("message", "") if isinstance(error, dict) else error)
    return _mask(text, key)[:ERROR_TEXT_LENGTH] or "(no error text)"


def _is_finite_number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    return isinstance(value, int) or math.isfinite(value)


def _is_header_text(value):
    return isinstance(value, str) and bool(value) and all(" " < c < "\x7f" for c in value)


SETTING_CHECKS = (
    ("model_name", lambda value: isinstance(value, str) and bool(value.strip()), "a non-empty text"),
    ("temperature", _is_finite_number, "a finite number"),
    ("api_key", _is_header_text, "a non-empty text of visible ASCII characters"),
)


def _check_settings(settings, where):
    for name, fits, what in SETTING_CHECKS:
        if name in settings and not fits(settings[name]):
            raise BrisovaAPIError('vendor service sent settings to %s whose "%s" is not %s' % (where, name, what))
    return settings


# --- the client ----------------------------------------------------------------------

class BrisovaAPIHandler:
    """Vendor service client bound to one vendor key."""

    def __init__(self, brisova_api_key):
        self._key = brisova_api_key

    def __repr__(self):
        return "BrisovaAPIHandler(brisova_api_key=<hidden>)"

    def _request(self, method, path, payload=None, check=None):
        address = _parse_address(_setting("BRISOVA_API_URL"))
        timeout = _timeout_setting()
        if not _is_header_text(self._key):
            raise ValueError("a vendor key (a non-empty text of visible ASCII characters) "
                             "is needed when BRISOVA_API_URL is set")
        proxy = _https_proxy(address.host) if address.scheme == "https" else None
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        headers = {"Authorization": "Bearer " + self._key, "Accept": "application/json"}
        if data is not None:
            headers["Content-Type"] = "application/json"
        where = "%s %s%s" % (method, address.shown, path)
        connection = _Connection(address, proxy, time.monotonic() + timeout)
        try:
            body = self._exchange(connection, method, address.path + path, data, headers, where)
        finally:
            connection.close()
        if not body.strip() and payload is not None:
            return {}
        try:
            result = _decode(body)
        except ValueError:
            raise BrisovaAPIError("vendor service sent a reply to %s that is not JSON" % where) from None
        if not isinstance(result, dict):
            raise BrisovaAPIError("vendor service sent a reply to %s that is not a JSON object" % where)
        return check(result, where) if check else result

    def _exchange(self, connection, method, target, data, headers, where):
        try:
            connection.request(method, target, body=data, headers=headers)
            response = connection.getresponse()
        except _TRANSPORT_ERRORS as err:
            raise BrisovaAPIError("could not reach vendor service at %s: %s"
                                  % (where, _mask(_reason(err), self._key))) from None
        status = response.status
        try:
            with response:
                body = _read_body(response)
        except _ReplyTooLarge:
            if 200 <= status < 300:
                raise BrisovaAPIError("vendor service sent a reply to %s larger than %d bytes"
                                      % (where, MAX_REPLY_BYTES)) from None
            body = b"(error text larger than %d bytes)" % MAX_REPLY_BYTES
        except _TRANSPORT_ERRORS as err:
            reason = _mask(_reason(err), self._key)
            if 200 <= status < 300:
                raise BrisovaAPIError("could not read the reply of the vendor service to %s: %s"
                                      % (where, reason)) from None
            raise BrisovaAPIError("vendor service answered %d to %s; its error text could not be read: %s"
                                  % (status, where, reason), status) from None
        if not 200 <= status < 300:
            raise BrisovaAPIError("vendor service answered %d to %s: %s"
                                  % (status, where, _error_text(body, self._key)), status)
        return body

    def get_openai_data(self):
        """Return the chat model settings: "model_name", "temperature", "api_key"."""
        if not _setting("BRISOVA_API_URL"):
            return {
                "model_name": _setting("OPENAI_MODEL_NAME") or DEFAULT_MODEL_NAME,
                "temperature": _number_setting("OPENAI_TEMPERATURE", 0.0),
                "api_key": os.environ.get("OPENAI_API_KEY"),
            }
        return self._request("GET", SETTINGS_PATH, check=_check_settings)

    def send_usage(self, question, tokens, total_cost):
        """Report one answered question with its token and cost totals."""
        report = {"question": question, "tokens": tokens, "total_cost": total_cost}
        if _setting("BRISOVA_API_URL"):
            return self._request("POST", USAGE_PATH, report)
        usage_file = _setting("BRISOVA_USAGE_FILE")
        if usage_file:
            now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
            line = json.dumps(dict(time=now, **report), ensure_ascii=False)
            # The file holds the users' questions: a new one is readable by its owner only.
            descriptor = os.open(usage_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
            with open(descriptor, "a", encoding="utf-8") as stream:
                stream.write(line + "\n")
        return None


def send_user_question(brisova_api_key, question, tokens, total_cost):
    """Report a question with its token and cost totals (see the module text)."""
    return BrisovaAPIHandler(brisova_api_key=brisova_api_key).send_usage(question, tokens, total_cost)
