"""The vendor client's network side against a stand-in name look-up: host names the system cannot
encode, look-ups that hang, the proxy chosen for an address (the same as the chat model's own
HTTP client chooses), stalls in every phase of an https request, and replies that a lax parser
reads wrongly."""

import logging
import socket
import threading

import httpx
import pytest

from brisova_ai_sdk import api
from brisova_ai_sdk.api import BrisovaAPIError, BrisovaAPIHandler
from fixtures.vendor_stub import VendorStub
from vendor_settings import SETTINGS, VENDOR_KEY

from local_servers import ClosingServer, RecordingProxy, Resolver, ScriptedServer, drip

LOOKUP_THREAD = "vendor-address-lookup"


@pytest.fixture
def resolver(monkeypatch):
    """Names resolve to 127.0.0.1 without asking the system; stuck look-ups end with the test."""
    stand_in = Resolver(socket.getaddrinfo)
    monkeypatch.setattr(socket, "getaddrinfo", stand_in)
    yield stand_in
    stand_in.release()
    for thread in threading.enumerate():
        if thread.name == LOOKUP_THREAD:
            thread.join(10)


@pytest.fixture
def trust_test_authority(monkeypatch, certificates):
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates / "ca.pem"))


def get_settings():
    return BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data()


def lookup_threads():
    return [thread for thread in threading.enumerate() if thread.name == LOOKUP_THREAD]


# --- host names the system cannot encode --------------------------------------------------------

BAD_NAMES = ["vendor..example.com", "a" * 64 + ".example.com", ".", "..", ("a" * 60 + ".") * 5 + "com"]


@pytest.mark.parametrize("name", BAD_NAMES)
def test_a_host_name_that_cannot_be_encoded_is_a_bad_address(resolver, monkeypatch, capsys, name):
    address = "https://%s:8443" % name
    monkeypatch.setenv("BRISOVA_API_URL", address)
    with pytest.raises(ValueError) as caught:
        get_settings()
    assert str(caught.value) == ("BRISOVA_API_URL must be an http:// or https:// address with a valid host, "
                                 "port and path, got %r" % address)
    assert resolver.names == []
    assert capsys.readouterr() == ("", "")  # no traceback of a look-up thread


@pytest.mark.parametrize("setting", ["https_proxy", "all_proxy"])
@pytest.mark.parametrize("name", BAD_NAMES)
def test_a_proxy_name_that_cannot_be_encoded_is_a_bad_proxy(resolver, monkeypatch, capsys, name, setting):
    monkeypatch.setenv("BRISOVA_API_URL", "https://vendor.test")
    monkeypatch.setenv(setting, "http://%s:3128" % name)
    with pytest.raises(ValueError) as caught:
        get_settings()
    what = "the https proxy setting (https_proxy)" if setting == "https_proxy" else "the proxy setting (all_proxy)"
    assert str(caught.value) == what + " must be an http:// proxy address with a valid host and port"
    assert resolver.names == []
    assert capsys.readouterr() == ("", "")


def test_a_look_up_that_fails_in_any_way_is_a_service_error(monkeypatch, capsys):
    def look_up(*args, **kwargs):
        raise UnicodeError("label empty or too long")

    monkeypatch.setattr(socket, "getaddrinfo", look_up)
    monkeypatch.setenv("BRISOVA_API_URL", "https://vendor.test")
    with pytest.raises(BrisovaAPIError) as caught:
        get_settings()
    assert str(caught.value) == ("could not reach vendor service at GET https://vendor.test/v1/model-settings: "
                                 "the name vendor.test could not be looked up (label empty or too long)")
    assert capsys.readouterr() == ("", "")


# --- look-ups that hang ---------------------------------------------------------------------------

def test_look_ups_left_hanging_are_bounded_and_then_refused_at_once(resolver, monkeypatch, tls_vendor_port):
    resolver.stuck.add("stuck.test")
    monkeypatch.setenv("BRISOVA_API_TIMEOUT", "0.2")
    monkeypatch.setenv("BRISOVA_API_URL", "https://stuck.test")
    messages = []
    for _ in range(api.LOOKUP_LIMIT + 3):
        with pytest.raises(BrisovaAPIError) as caught:
            get_settings()
        messages.append(str(caught.value))
    url = "https://stuck.test/v1/model-settings"
    refused = ("could not reach vendor service at GET %s: %d look-ups of host names are still waiting for the "
               "system's resolver" % (url, api.LOOKUP_LIMIT))
    assert messages == (["could not reach vendor service at GET %s: timed out" % url] * api.LOOKUP_LIMIT
                        + [refused] * 3)
    assert resolver.names == ["stuck.test"] * api.LOOKUP_LIMIT
    assert len(lookup_threads()) == api.LOOKUP_LIMIT
    # Once the resolver answers, the threads end and requests look names up again.
    resolver.release()
    for thread in lookup_threads():
        thread.join(10)
    monkeypatch.setenv("BRISOVA_API_URL", "https://vendor.test:%d" % tls_vendor_port)
    assert get_settings() == SETTINGS


def test_look_ups_that_answer_leave_no_thread_behind(resolver, monkeypatch, tls_vendor_port):
    monkeypatch.setenv("BRISOVA_API_URL", "https://vendor.test:%d" % tls_vendor_port)
    for _ in range(api.LOOKUP_LIMIT + 3):
        assert get_settings() == SETTINGS
    assert len(resolver.names) == api.LOOKUP_LIMIT + 3
    assert lookup_threads() == []


@pytest.fixture
def tls_vendor_port(monkeypatch, trust_test_authority, server_tls):
    with VendorStub(vendor_key=VENDOR_KEY, settings=SETTINGS, ssl_context=server_tls) as stub:
        yield stub.port


# --- the proxy chosen for an address --------------------------------------------------------------

# (environment, host of BRISOVA_API_URL, with the local service's port unless it names one);
# "{port}" is that port.
PROXY_CASES = [
    ({"https_proxy": "{https}"}, "vendor.test"),
    ({"HTTPS_PROXY": "{https}"}, "vendor.test"),
    ({"all_proxy": "{all}"}, "vendor.test"),
    ({"ALL_PROXY": "{all}"}, "127.0.0.1"),
    ({"http_proxy": "{all}"}, "vendor.test"),
    ({"https_proxy": "{https}", "all_proxy": "{all}"}, "vendor.test"),
    ({"all_proxy": "{all_bare}"}, "vendor.test"),
    ({"all_proxy": "", "ALL_PROXY": "{all}"}, "vendor.test"),
    ({"all_proxy": "{all}", "no_proxy": "vendor.test"}, "vendor.test"),
    ({"all_proxy": "{all}", "no_proxy": "vendor.test"}, "api.vendor.test"),
    ({"all_proxy": "{all}", "no_proxy": "vendor.test"}, "apivendor.test"),
    ({"all_proxy": "{all}", "NO_PROXY": ".vendor.test"}, "vendor.test"),
    ({"all_proxy": "{all}", "no_proxy": ".vendor.test"}, "api.vendor.test"),
    ({"all_proxy": "{all}", "no_proxy": "*.vendor.test"}, "api.vendor.test"),
    ({"all_proxy": "{all}", "no_proxy": "VENDOR.TEST"}, "vendor.test"),
    ({"all_proxy": "{all}", "no_proxy": "vendor.test."}, "vendor.test"),
    ({"https_proxy": "{https}", "no_proxy": "other.test , vendor.test"}, "vendor.test"),
    ({"https_proxy": "{https}", "no_proxy": "other.test,*"}, "vendor.test"),
    ({"https_proxy": "{https}", "no_proxy": " , "}, "vendor.test"),
    ({"https_proxy": "{https}", "no_proxy": "vendor.test:{port}"}, "vendor.test"),
    ({"https_proxy": "{https}", "no_proxy": "vendor.test:1"}, "vendor.test"),
    ({"https_proxy": "{https}", "no_proxy": "vendor.test:443"}, "vendor.test"),
    ({"https_proxy": "{https}", "no_proxy": "vendor.test:443"}, "vendor.test:443"),
    ({"https_proxy": "{https}", "no_proxy": "https://vendor.test:443"}, "vendor.test"),
    ({"https_proxy": "{https}", "no_proxy": "https://vendor.test"}, "vendor.test"),
    ({"https_proxy": "{https}", "no_proxy": "http://vendor.test"}, "vendor.test"),
    ({"https_proxy": "{https}", "no_proxy": "https://vendor.test:{port}"}, "vendor.test"),
    ({"https_proxy": "{https}", "all_proxy": "{all}", "no_proxy": "https://"}, "vendor.test"),
    ({"https_proxy": "{https}", "all_proxy": "{all}", "no_proxy": "all://"}, "vendor.test"),
    ({"https_proxy": "{https}", "no_proxy": "127.0.0.1"}, "127.0.0.1"),
    ({"https_proxy": "{https}", "no_proxy": "127.0.0.0/8"}, "127.0.0.1"),
    ({"https_proxy": "{https}", "no_proxy": "localhost"}, "LocalHost"),
    ({"https_proxy": "{https}", "no_proxy": "localhost"}, "vendor.localhost"),
    ({"https_proxy": "{https}", "no_proxy": "::1"}, "[::1]"),
    ({"https_proxy": "{https}", "no_proxy": "::1:{port}"}, "[::1]"),
    ({"https_proxy": "{https}", "no_proxy": "[::1]"}, "[::1]"),
    ({"https_proxy": "{https}", "no_proxy": "vendor.test:x"}, "vendor.test"),
    ({"all_proxy": "ftp://127.0.0.1:21"}, "vendor.test"),
]


def httpx_choice(url, labels):
    """Which proxy (a label of `labels`), "direct" or "error" httpx takes for `url`."""
    try:
        client = httpx.Client()
    except (ValueError, httpx.InvalidURL):
        return "error"
    with client:
        transport = client._transport_for_url(httpx.URL(url))
        if transport is client._transport:
            return "direct"
        proxy = transport._pool._proxy_url
        return labels[(proxy.host.decode(), proxy.port)]


@pytest.mark.parametrize("environment, host", PROXY_CASES)
def test_the_proxy_is_the_one_the_chat_models_client_chooses(resolver, monkeypatch, environment, host):
    with RecordingProxy() as https, RecordingProxy() as all_, ClosingServer() as service:
        url = "https://" + (host if host.endswith(":443") else "%s:%d" % (host, service.port))
        values = {"https": https.url, "all": all_.url, "all_bare": "127.0.0.1:%d" % all_.port,
                  "port": service.port}
        for name, value in environment.items():
            monkeypatch.setenv(name, value.format(**values))
        expected = httpx_choice(url, {("127.0.0.1", https.port): "https_proxy",
                                      ("127.0.0.1", all_.port): "all_proxy"})
        monkeypatch.setenv("BRISOVA_API_URL", url)
        monkeypatch.setenv("BRISOVA_API_TIMEOUT", "10")
        with pytest.raises((BrisovaAPIError, ValueError)) as caught:
            get_settings()
    # A proxy records the tunnel asked of it; a direct request reaches the service itself (over
    # IPv6 nothing listens, so only the proxies' silence tells); a setting refused is an error.
    reached = [label for label, proxy in (("https_proxy", https), ("all_proxy", all_)) if proxy.heads]
    if caught.type is ValueError:
        reached.append("error")
    elif not reached and (service.connections or ":" in host):
        reached = ["direct"]
    assert reached == [expected]


@pytest.mark.parametrize("environment", [{"all_proxy": "{all}"}, {"ALL_PROXY": "{all}", "https_proxy": "{all}"}])
def test_all_proxy_tunnels_https_and_verifies_end_to_end(monkeypatch, tls_vendor_port, environment):
    with RecordingProxy() as proxy:
        for name, value in environment.items():
            monkeypatch.setenv(name, value.format(all=proxy.url))
        monkeypatch.setenv("BRISOVA_API_URL", "https://127.0.0.1:%d" % tls_vendor_port)
        assert get_settings() == SETTINGS
    assert proxy.requests() == [("CONNECT", "127.0.0.1:%d" % tls_vendor_port)]
    assert VENDOR_KEY not in proxy.heads[0]


@pytest.mark.parametrize("environment", [{"https_proxy": " {proxy}\n"}, {"all_proxy": " {proxy} ", "https_proxy": " "}])
def test_blanks_around_a_proxy_setting_are_dropped(monkeypatch, tls_vendor_port, environment):
    # httpx refuses such values; an .env file easily leaves them, and they were always read so.
    with RecordingProxy() as proxy:
        for name, value in environment.items():
            monkeypatch.setenv(name, value.format(proxy=proxy.url))
        monkeypatch.setenv("BRISOVA_API_URL", "https://127.0.0.1:%d" % tls_vendor_port)
        assert get_settings() == SETTINGS
    assert proxy.requests() == [("CONNECT", "127.0.0.1:%d" % tls_vendor_port)]


# --- stalls in every phase of an https request ---------------------------------------------------

def stalled_service(resolver, monkeypatch, phase):
    """(context manager of the local server, BRISOVA_API_URL) for a request that stalls in `phase`."""
    if phase == "look-up":
        resolver.stuck.add("stuck.test")
        return ClosingServer(), lambda server: "https://stuck.test:%d" % server.port
    if phase == "handshake":  # the server reads the client's hello and says nothing
        return ScriptedServer([]), lambda server: "https://127.0.0.1:%d" % server.port
    proxy = ScriptedServer(drip(b"HTTP/1.1 200 " + b"O" * 190, 0.1))  # the proxy's answer drips
    monkeypatch.setenv("https_proxy", "http://127.0.0.1:%d" % proxy.port)
    return proxy, lambda server: "https://vendor.test:443"


@pytest.mark.parametrize("phase", ["look-up", "handshake", "proxy"])
def test_a_stall_in_any_phase_ends_at_the_deadline(resolver, monkeypatch, phase):
    server, address = stalled_service(resolver, monkeypatch, phase)
    with server:
        monkeypatch.setenv("BRISOVA_API_URL", address(server))
        monkeypatch.setenv("BRISOVA_API_TIMEOUT", "1")
        with pytest.raises(BrisovaAPIError) as caught:
            get_settings()
    assert str(caught.value) == ("could not reach vendor service at GET %s/v1/model-settings: timed out"
                                 % address(server))


# --- replies a lax parser reads wrongly ----------------------------------------------------------

BODY = b'{"model_name": "gpt-4o-mini", "temperature": 0, "api_key": "sk-stub-openai-7d21"}'


@pytest.mark.parametrize("reply", [
    b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
    b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY),
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY),
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(BODY), BODY),
], ids=["early hints", "continue", "chunked"])
def test_interim_replies_are_skipped(monkeypatch, reply):
    with ScriptedServer([reply]) as server:
        monkeypatch.setenv("BRISOVA_API_URL", server.base_url)
        assert get_settings() == SETTINGS


@pytest.mark.parametrize("headers", [
    b"Content-Length: %d\r\nContent-Length: 5" % len(BODY),
    b"Content-Length: 5\r\nContent-Length: %d" % len(BODY),
    b"Content-Length: %d, 5" % len(BODY),
    b"Content-Length: +%d" % len(BODY),
    b"Content-Length: -1",
], ids=["two lengths", "two lengths, the other first", "a list of lengths", "signed length", "negative length"])
def test_a_reply_with_conflicting_or_bad_lengths_is_refused(monkeypatch, headers):
    with ScriptedServer([b"HTTP/1.1 200 OK\r\n%s\r\n\r\n%s" % (headers, BODY)]) as server:
        monkeypatch.setenv("BRISOVA_API_URL", server.base_url)
        with pytest.raises(BrisovaAPIError) as caught:
            get_settings()
    assert str(caught.value) == ("could not reach vendor service at GET %s/v1/model-settings: the reply is not HTTP"
                                 % server.base_url)
    assert caught.value.status is None


# --- the request on the wire ------------------------------------------------------------------------

@pytest.mark.parametrize("endpoint, lines", [
    ("settings", ["GET /v1/model-settings HTTP/1.1", "Host: 127.0.0.1:{port}", "Authorization: Bearer " + VENDOR_KEY,
                  "Accept: application/json"]),
    ("usage", ["POST /v1/usage HTTP/1.1", "Host: 127.0.0.1:{port}", "Authorization: Bearer " + VENDOR_KEY,
               "Accept: application/json", "Content-Type: application/json", "Content-Length: 59"]),
])
def test_the_request_head_names_the_host_the_key_and_the_body(monkeypatch, endpoint, lines):
    with ScriptedServer([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"]) as server:
        monkeypatch.setenv("BRISOVA_API_URL", server.base_url)
        call = {"settings": get_settings,
                "usage": lambda: api.send_user_question(VENDOR_KEY, "How many?", 10, 0.01)}[endpoint]
        assert call() == {}
    [head] = server.heads
    sent = head.split("\r\n")
    assert sent[0] == lines[0]
    assert set(line.format(port=server.port) for line in lines[1:]) <= set(sent[1:])
    assert ("Content-Length" in head) == (endpoint == "usage")  # a GET has no body


def test_a_tunnel_to_an_ipv6_host_names_it_in_brackets(monkeypatch):
    with RecordingProxy() as proxy:
        monkeypatch.setenv("https_proxy", proxy.url)
        monkeypatch.setenv("BRISOVA_API_URL", "https://[::1]:8443")
        with pytest.raises(BrisovaAPIError) as caught:
            get_settings()
    assert proxy.requests() == [("CONNECT", "[::1]:8443")]
    assert str(caught.value).endswith("the proxy 127.0.0.1:%d refused the tunnel (502)" % proxy.port)


def test_debug_logs_of_the_transport_hold_no_key_and_no_proxy_login(monkeypatch, caplog, tls_vendor_port):
    caplog.set_level(logging.DEBUG)
    with RecordingProxy() as proxy:
        monkeypatch.setenv("all_proxy", "http://alice:pw-Proxy-Secret@127.0.0.1:%d" % proxy.port)
        monkeypatch.setenv("BRISOVA_API_URL", "https://127.0.0.1:%d" % tls_vendor_port)
        assert get_settings() == SETTINGS
        assert api.send_user_question(VENDOR_KEY, "q", 1, 0.5) == {"status": "recorded"}
    assert "Proxy-Authorization: Basic YWxpY2U6cHctUHJveHktU2VjcmV0\r\n" in proxy.heads[0]
    assert any(record.name.startswith("httpcore") for record in caplog.records)  # the transport logs
    for secret in (VENDOR_KEY, SETTINGS["api_key"], "pw-Proxy-Secret", "YWxpY2U6cHctUHJveHktU2VjcmV0"):
        assert secret not in caplog.text


def test_concurrent_requests_against_a_stuck_resolver_hold_at_most_the_limit(resolver, monkeypatch):
    resolver.stuck.add("stuck.test")
    monkeypatch.setenv("BRISOVA_API_TIMEOUT", "0.5")
    monkeypatch.setenv("BRISOVA_API_URL", "https://stuck.test")
    failures, start = [], threading.Barrier(40)

    def request():
        start.wait()
        with pytest.raises(BrisovaAPIError) as caught:
            get_settings()
        failures.append(str(caught.value))

    requests = [threading.Thread(target=request) for _ in range(40)]
    for thread in requests:
        thread.start()
    for thread in requests:
        thread.join(30)
    assert len(failures) == 40
    assert len(lookup_threads()) <= api.LOOKUP_LIMIT
    assert len(resolver.names) <= api.LOOKUP_LIMIT


def test_a_forked_child_starts_with_no_abandoned_look_ups(resolver, monkeypatch, tls_vendor_port):
    import os
    resolver.stuck.add("stuck.test")
    monkeypatch.setenv("BRISOVA_API_TIMEOUT", "0.2")
    monkeypatch.setenv("BRISOVA_API_URL", "https://stuck.test")
    for _ in range(api.LOOKUP_LIMIT + 1):
        with pytest.raises(BrisovaAPIError):
            get_settings()
    monkeypatch.setenv("BRISOVA_API_URL", "https://vendor.test:%d" % tls_vendor_port)
    monkeypatch.setenv("BRISOVA_API_TIMEOUT", "10")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: none of the parent's look-up threads, so none of its places
        try:
            outcome = b"ok" if get_settings() == SETTINGS else b"other settings"
        except BaseException as err:  # noqa: BLE001 - reported to the parent
            outcome = repr(err).encode()
        os.write(write_end, outcome)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        outcome = reader.read()
    os.waitpid(pid, 0)
    assert outcome == b"ok"
