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
connecting. https requests use the proxy of the environment only as a
CONNECT tunnel, so TLS runs end to end with the vendor service, whose
certificate is verified against the system's trusted authorities
(SSL_CERT_FILE / SSL_CERT_DIR choose others). The proxy is chosen as the chat
model's own HTTP client (httpx) chooses it: https_proxy, else all_proxy (either
in capitals too), unless a no_proxy entry matches: "*" for every host, a name
for itself and every name under it (".name" only for the names under it), an
IP address (no ranges), an entry with ":port" for that port only, and an entry
with a scheme ("https://name") as an address pattern. Only http:// proxies are
supported. A host name the system's resolver cannot take (an empty label, a
label over 63 or a name over 253 characters) is a bad address. Name look-ups
run on helper threads that the deadline stops waiting for; while 8 of them are
left waiting on a resolver that does not answer, requests fail at once.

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

import datetime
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

import httpcore

__all__ = ["BrisovaAPIError", "BrisovaAPIHandler", "send_user_question"]

DEFAULT_TIMEOUT = 30.0
MAX_TIMEOUT = 86400.0
MAX_REPLY_BYTES = 1 << 20
DEFAULT_MODEL_NAME = "gpt-4o-mini"
SETTINGS_PATH = "/v1/model-settings"
USAGE_PATH = "/v1/usage"
ERROR_TEXT_LENGTH = 200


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
_Proxy = namedtuple("_Proxy", "host port login")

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


def _is_ip(host, version):
    try:
        return ipaddress.ip_address(host.split("/")[0]).version == version
    except ValueError:
        return False


def _is_usable_name(host):
    """Whether the system's resolver takes `host`: labels of 1 to 63 characters, 253 in all."""
    try:
        return len(host.encode("idna").rstrip(b".")) <= 253
    except UnicodeError:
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
        host = host if _is_ip(host, 6) else ""
    elif not _is_usable_name(host):
        host = ""
    if not host or not 0 < port < 65536 or not _PATH.match(path):
        raise ValueError("BRISOVA_API_URL must be an http:// or https:// address with a valid host, "
                         "port and path, got %r" % base)
    if scheme == "http" and not _is_loopback(host):
        raise ValueError("BRISOVA_API_URL uses plain http:// to %s; the vendor key is sent "
                         "only over https:// (plain http only to a loopback host)" % host)
    return _Address(scheme, host, port, (slash + path).rstrip("/"), base.rstrip("/"))


# --- the proxy of an https request: the environment read as the chat model's client reads it ---

_PROXY_SETTINGS = {"https://": "the https proxy setting (https_proxy)", "all://": "the proxy setting (all_proxy)"}
_PATTERN = re.compile(r"(?P<scheme>[^:/?#]*)://(?P<host>\[[^\]]*\]|[^:/?#\[\]]*)(?::(?P<port>[^/?#]*))?(?:[/?#].*)?\Z",
                      re.DOTALL)
_PATTERN_PORTS = {"http": 80, "https": 443, "ws": 80, "wss": 443, "ftp": 21}


def _proxy_patterns():
    """{pattern: proxy address or None (direct)} from *_proxy and no_proxy, as httpx builds it."""
    found = urllib.request.getproxies()
    patterns = {}
    for scheme in ("https", "all"):  # http_proxy never serves an https request
        value = found.get(scheme, "").strip()  # blanks around a value (from an .env file) are dropped
        if value:
            patterns[scheme + "://"] = value if "://" in value else "http://" + value
    for name in (entry.strip() for entry in found.get("no", "").split(",")):
        if name == "*":
            return {}
        if "://" in name:
            patterns[name] = None
        elif _is_ip(name, 4) or name.lower() == "localhost":
            patterns["all://" + name] = None
        elif _is_ip(name, 6):
            patterns["all://[%s]" % name] = None
        elif name:
            patterns["all://*" + name] = None  # the name and every name under it
    return patterns


def _parse_pattern(pattern):
    """(scheme or "" for any, host or "" for any, port or None for any) of a proxy pattern."""
    match = _PATTERN.match(pattern)
    if not match or not re.fullmatch(r"[0-9]*", match.group("port") or ""):
        raise ValueError("the no_proxy setting holds an entry that is not an address or a host name: %r" % pattern)
    scheme, host, port = match.group("scheme").lower(), match.group("host").lower(), match.group("port")
    port = int(port) if port else None
    return ("" if scheme == "all" else scheme, "" if host == "*" else host.strip("[]"),
            None if port == _PATTERN_PORTS.get(scheme) else port)


def _matches(rule, host, port):
    scheme, pattern, pattern_port = rule
    if scheme not in ("", "https") or pattern_port is not None and pattern_port != port:
        return False
    if pattern.startswith("*."):
        return host.endswith(pattern[1:]) and len(host) > len(pattern) - 1
    if pattern.startswith("*"):
        return host == pattern[1:] or host.endswith("." + pattern[1:])
    return not pattern or host == pattern


def _https_proxy(address):
    """The proxy that tunnels the https request to `address`, or None: the most specific pattern
    that matches wins (a port first, then the longer host, then the longer scheme)."""
    port = None if address.port == 443 else address.port
    rules = [(_parse_pattern(text), text, proxy) for text, proxy in _proxy_patterns().items()]
    rules.sort(key=lambda rule: (rule[0][2] is None, -len(rule[0][1]), -len(rule[0][0])))
    text, value = next(((text, proxy) for rule, text, proxy in rules if _matches(rule, address.host, port)),
                       (None, None))
    if value is None:
        return None
    parts = urllib.parse.urlsplit(value)
    problem = "%s must be an http:// proxy address with a valid host and port" % _PROXY_SETTINGS[text]
    try:
        proxy_port = parts.port or 80
    except ValueError:
        raise ValueError(problem) from None
    if parts.scheme.lower() != "http" or not parts.hostname or not _is_usable_name(parts.hostname):
        raise ValueError(problem)
    login = None
    if parts.username is not None:
        login = (urllib.parse.unquote(parts.username).encode("utf-8"),
                 urllib.parse.unquote(parts.password or "").encode("utf-8"))
    return _Proxy(parts.hostname, proxy_port, login)


# --- name look-ups bounded by the deadline --------------------------------------------

LOOKUP_LIMIT = 8  # look-ups a stuck resolver may hold after their requests gave up


class _Failure(Exception):
    """A transport failure whose text follows "could not reach vendor service at ...: "."""


class _LookUp:
    """getaddrinfo takes no timeout: a helper thread lets the deadline end the wait. At most
    LOOKUP_LIMIT helper threads live at once: a request waits for a place until its deadline, and
    while every place is held by a look-up whose request gave up (a stuck resolver) it fails at once.
    A place is taken in the same step as the count is checked."""

    _places = threading.Condition(threading.Lock())
    _alive = 0  # helper threads that have not ended
    _abandoned = 0  # of those, the ones whose requests gave up

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.answer = self.error = None
        self.done = self.left_behind = False

    @classmethod
    def _take_place(cls, deadline):
        with cls._places:
            while cls._alive >= LOOKUP_LIMIT:
                if cls._abandoned >= LOOKUP_LIMIT:
                    raise _Failure("%d look-ups of host names are still waiting for the system's resolver"
                                   % LOOKUP_LIMIT)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise httpcore.ConnectTimeout("timed out")
                cls._places.wait(left)
            cls._alive += 1

    @classmethod
    def _give_back(cls, abandoned):
        with cls._places:
            cls._alive -= 1
            if abandoned:
                cls._abandoned -= 1
            cls._places.notify()

    @classmethod
    def _forget_after_fork(cls):
        # The child has none of the parent's threads: nothing holds a place.
        cls._places = threading.Condition(threading.Lock())
        cls._alive = cls._abandoned = 0

    def run(self, deadline):
        _LookUp._take_place(deadline)
        worker = threading.Thread(target=self._look_up, name="vendor-address-lookup", daemon=True)
        try:
            worker.start()
        except RuntimeError as err:
            _LookUp._give_back(False)
            raise _Failure("no thread for the look-up of %s: %s" % (self.host, err)) from None
        places = _LookUp._places
        try:
            worker.join(max(deadline - time.monotonic(), 0))
        finally:  # also when the wait is interrupted
            with places:
                if not self.done:
                    self.left_behind = True
                    _LookUp._abandoned += 1
        if self.left_behind:
            raise httpcore.ConnectTimeout("timed out")
        if isinstance(self.error, OSError):
            raise httpcore.ConnectError(str(self.error) or type(self.error).__name__)
        if self.error is not None:
            raise _Failure("the name %s could not be looked up (%s)" % (self.host, self.error))
        return [(family, sockaddr[:2]) for family, _, _, _, sockaddr in self.answer]

    def _look_up(self):
        try:
            self.answer = socket.getaddrinfo(self.host, self.port, type=socket.SOCK_STREAM)
        except Exception as err:  # a name the system cannot encode fails with UnicodeError
            self.error = err
        with _LookUp._places:
            self.done = True
            abandoned = self.left_behind
        _LookUp._give_back(abandoned)


os.register_at_fork(after_in_child=_LookUp._forget_after_fork)


# --- httpcore's network under one deadline ------------------------------------------------

def _time_left(deadline, timeout_type):
    left = deadline - time.monotonic()
    if left <= 0:
        raise timeout_type("timed out")
    return left


class _Stream(httpcore.NetworkStream):
    """A connected socket whose every read, write and TLS handshake ends by the deadline."""

    def __init__(self, sock, backend):
        self.sock, self._backend = sock, backend
        self.received = 0
        backend.last_stream = self

    def read(self, max_bytes, timeout=None):
        try:
            self.sock.settimeout(_time_left(self._backend.deadline, httpcore.ReadTimeout))
            data = self.sock.recv(max_bytes)
        except socket.timeout:
            raise httpcore.ReadTimeout("timed out") from None
        except OSError as err:
            raise httpcore.ReadError(str(err)) from None
        self.received += len(data)
        return data

    def write(self, buffer, timeout=None):
        try:
            with memoryview(buffer) as view, view.cast("B") as pending:
                while pending:
                    self.sock.settimeout(_time_left(self._backend.deadline, httpcore.WriteTimeout))
                    pending = pending[self.sock.send(pending):]
        except socket.timeout:
            raise httpcore.WriteTimeout("timed out") from None
        except OSError as err:
            raise httpcore.WriteError(str(err)) from None

    def close(self):
        self.sock.close()

    def start_tls(self, ssl_context, server_hostname=None, timeout=None):
        try:
            tls = ssl_context.wrap_socket(self.sock, server_hostname=server_hostname.strip("[]"),
                                          do_handshake_on_connect=False)
            self._backend.sockets.append(tls)
            tls.settimeout(_time_left(self._backend.deadline, httpcore.ConnectTimeout))
            tls.do_handshake()
        except socket.timeout:
            raise httpcore.ConnectTimeout("timed out") from None
        except OSError as err:  # ssl.SSLError included
            raise httpcore.ConnectError(str(err)) from None
        return _Stream(tls, self._backend)

    def get_extra_info(self, info):
        if info == "ssl_object":
            return self.sock if isinstance(self.sock, ssl.SSLSocket) else None
        return {"socket": self.sock, "is_readable": False}.get(info)


class _Backend(httpcore.NetworkBackend):
    """Connections of one request: looked up and connected by its deadline, closed together."""

    def __init__(self, deadline, loopback_only):
        self.deadline, self._loopback_only = deadline, loopback_only
        self.sockets, self.last_stream = [], None

    def connect_tcp(self, host, port, timeout=None, local_address=None, socket_options=None):
        host = host.strip("[]")
        if _is_ip(host, 4) or _is_ip(host, 6):
            addresses = [(socket.AF_INET6 if ":" in host else socket.AF_INET, (host, port))]
        else:
            addresses = _LookUp(host, port).run(self.deadline)
        if self._loopback_only:
            addresses = [(family, sockaddr) for family, sockaddr in addresses if _is_loopback(sockaddr[0])]
            if not addresses:
                raise _Failure("%s does not resolve to a loopback address" % host)
        failure = _Failure("no address for %s" % host)
        for family, sockaddr in addresses:
            sock = socket.socket(family, socket.SOCK_STREAM)
            self.sockets.append(sock)
            try:
                sock.settimeout(_time_left(self.deadline, httpcore.ConnectTimeout))
                sock.connect(sockaddr)
                return _Stream(sock, self)
            except socket.timeout:
                failure = httpcore.ConnectTimeout("timed out")
            except OSError as err:
                failure = httpcore.ConnectError(str(err))
            sock.close()
        raise failure

    def close(self):
        for sock in self.sockets:
            sock.close()


def _pool(address, proxy, backend):
    if address.scheme == "http":  # loopback only, never through a proxy
        return httpcore.ConnectionPool(network_backend=backend, max_connections=1)
    context = ssl.create_default_context()  # reads SSL_CERT_FILE / SSL_CERT_DIR now
    if proxy is None:
        return httpcore.ConnectionPool(ssl_context=context, network_backend=backend, max_connections=1)
    # The request itself goes through a CONNECT tunnel; the proxy sees only its own login.
    return httpcore.HTTPProxy(proxy_url=httpcore.URL(scheme=b"http", host=proxy.host.encode("idna"),
                                                     port=proxy.port, target=b"/"),
                              proxy_auth=proxy.login, ssl_context=context, network_backend=backend,
                              max_connections=1)


class _ReplyTooLarge(Exception):
    pass


def _read_body(response):
    length = dict((name.lower(), value) for name, value in response.headers).get(b"content-length")
    if length is not None and int(length) > MAX_REPLY_BYTES:
        raise _ReplyTooLarge()
    body = bytearray()
    try:
        for chunk in response.iter_stream():
            body += chunk
            if len(body) > MAX_REPLY_BYTES:
                raise _ReplyTooLarge()
    except httpcore.ProtocolError:  # cut short, or broken framing
        more = ", %d more expected" % (int(length) - len(body)) if length is not None else ""
        raise _Failure("IncompleteRead(%d bytes read%s)" % (len(body), more)) from None
    return bytes(body)


def _reason(err, backend, proxy):
    """The text of a transport failure; never what a service sent in a broken head."""
    if isinstance(err, httpcore.TimeoutException):
        return "timed out"
    if isinstance(err, httpcore.ProxyError):
        return "the proxy %s:%d refused the tunnel (%s)" % (proxy.host, proxy.port, (str(err).split() or ["?"])[0])
    if isinstance(err, httpcore.ProtocolError):
        if backend.last_stream is not None and backend.last_stream.received == 0:
            return "Remote end closed connection without response"
        return "the reply is not HTTP"  # its first lines may hold anything
    return str(err) or type(err).__name__


_TRANSPORT_ERRORS = (_Failure, httpcore.NetworkError, httpcore.TimeoutException, httpcore.ProtocolError,
                     httpcore.ProxyError, httpcore.UnsupportedProtocol)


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
        proxy = _https_proxy(address) if address.scheme == "https" else None
        data = b"" if payload is None else json.dumps(payload).encode("utf-8")
        shown_host = "[%s]" % address.host if ":" in address.host else address.host
        headers = [("Host", shown_host if address.port == _DEFAULT_PORTS[address.scheme]
                    else "%s:%d" % (shown_host, address.port)),
                   ("Accept-Encoding", "identity"), ("Authorization", "Bearer " + self._key),
                   ("Accept", "application/json")]
        if payload is not None:
            headers += [("Content-Type", "application/json"), ("Content-Length", str(len(data)))]
        url = httpcore.URL(scheme=address.scheme.encode(), host=shown_host.encode("idna"), port=address.port,
                           target=(address.path + path).encode("ascii"))
        where = "%s %s%s" % (method, address.shown, path)
        backend = _Backend(time.monotonic() + timeout, loopback_only=address.scheme == "http")
        try:
            with _pool(address, proxy, backend) as pool:
                body = self._exchange(pool, backend, proxy, method, url, headers, data, where)
        finally:
            backend.close()
        if not body.strip() and payload is not None:
            return {}
        try:
            result = _decode(body)
        except ValueError:
            raise BrisovaAPIError("vendor service sent a reply to %s that is not JSON" % where) from None
        if not isinstance(result, dict):
            raise BrisovaAPIError("vendor service sent a reply to %s that is not a JSON object" % where)
        return check(result, where) if check else result

    def _exchange(self, pool, backend, proxy, method, url, headers, data, where):
        try:
            with pool.stream(method.encode(), url, headers=headers, content=data or None) as response:
                status = response.status
                try:
                    body = _read_body(response)
                except _ReplyTooLarge:
                    if 200 <= status < 300:
                        raise BrisovaAPIError("vendor service sent a reply to %s larger than %d bytes"
                                              % (where, MAX_REPLY_BYTES)) from None
                    body = b"(error text larger than %d bytes)" % MAX_REPLY_BYTES
                except _TRANSPORT_ERRORS as err:
                    reason = _mask(_reason(err, backend, proxy), self._key)
                    if 200 <= status < 300:
                        raise BrisovaAPIError("could not read the reply of the vendor service to %s: %s"
                                              % (where, reason)) from None
                    raise BrisovaAPIError("vendor service answered %d to %s; its error text could not be read: %s"
                                          % (status, where, reason), status) from None
        except _TRANSPORT_ERRORS as err:
            raise BrisovaAPIError("could not reach vendor service at %s: %s"
                                  % (where, _mask(_reason(err, backend, proxy), self._key))) from None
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
