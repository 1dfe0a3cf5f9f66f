"""The vendor client's transport against hostile local services: proxies, one deadline per
request, replies cut short or too large, the settings reply's fields, masking of keys in the
service's texts, address parsing and bad settings."""

import json
import os
import stat
import time

import pytest

from brisova_ai_sdk.api import BrisovaAPIError, BrisovaAPIHandler, send_user_question
from fixtures.vendor_stub import VendorStub
from vendor_settings import SETTINGS, VENDOR_KEY

from local_servers import RecordingProxy, ScriptedServer, SlowReader, drip

SETTINGS_JSON = json.dumps(SETTINGS).encode()
MiB = 1 << 20

CALLS = {
    "settings": lambda key: BrisovaAPIHandler(brisova_api_key=key).get_openai_data(),
    "usage": lambda key: send_user_question(key, "q", 10, 0.01),
}


@pytest.fixture
def tls_vendor(monkeypatch, certificates, server_tls):
    """An HTTPS vendor service on 127.0.0.1 whose authority the client trusts."""
    monkeypatch.setenv("SSL_CERT_FILE", str(certificates / "ca.pem"))
    with VendorStub(vendor_key=VENDOR_KEY, settings=SETTINGS, ssl_context=server_tls) as stub:
        monkeypatch.setenv("BRISOVA_API_URL", stub.base_url)
        yield stub


def get_settings():
    return BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data()


def settings_url(base):
    return base + "/v1/model-settings"


def head(status, *headers):
    return ("HTTP/1.1 %s\r\n%s\r\n" % (status, "".join(h + "\r\n" for h in headers))).encode()


# --- proxies ---------------------------------------------------------------------------

@pytest.mark.parametrize("proxy_setting", ["http_proxy", "HTTP_PROXY", "all_proxy", "https_proxy"])
@pytest.mark.parametrize("endpoint", sorted(CALLS))
def test_plain_http_to_loopback_never_goes_through_a_proxy(vendor, monkeypatch, proxy_setting, endpoint):
    with RecordingProxy() as proxy:
        monkeypatch.setenv(proxy_setting, proxy.url)
        CALLS[endpoint](VENDOR_KEY)
    assert proxy.heads == []
    assert [r["authorization"] for r in vendor.requests] == ["Bearer " + VENDOR_KEY]


@pytest.mark.parametrize("proxy_setting", ["https_proxy", "HTTPS_PROXY"])
@pytest.mark.parametrize("endpoint", sorted(CALLS))
def test_https_uses_a_proxy_only_as_a_tunnel(tls_vendor, monkeypatch, proxy_setting, endpoint):
    with RecordingProxy() as proxy:
        monkeypatch.setenv(proxy_setting, proxy.url)
        monkeypatch.setenv("http_proxy", proxy.url)
        CALLS[endpoint](VENDOR_KEY)
    assert proxy.requests() == [("CONNECT", "127.0.0.1:%d" % tls_vendor.port)]
    assert VENDOR_KEY not in proxy.heads[0] and "Authorization" not in proxy.heads[0]
    assert [r["authorization"] for r in tls_vendor.requests] == ["Bearer " + VENDOR_KEY]


def test_https_through_a_proxy_still_verifies_the_certificate(tls_vendor, monkeypatch):
    monkeypatch.delenv("SSL_CERT_FILE")  # the test authority is no longer trusted
    with RecordingProxy() as proxy:
        monkeypatch.setenv("https_proxy", proxy.url)
        with pytest.raises(BrisovaAPIError) as caught:
            get_settings()
    assert "CERTIFICATE_VERIFY_FAILED" in str(caught.value)
    assert caught.value.status is None
    assert proxy.requests() == [("CONNECT", "127.0.0.1:%d" % tls_vendor.port)]
    assert tls_vendor.requests == []


def test_https_without_a_proxy_is_direct(tls_vendor, monkeypatch):
    with RecordingProxy() as proxy:
        monkeypatch.setenv("https_proxy", proxy.url)
        monkeypatch.setenv("no_proxy", "127.0.0.1")
        assert get_settings() == SETTINGS
    assert proxy.heads == []
    assert len(tls_vendor.requests) == 1


def test_a_proxy_that_refuses_the_tunnel(tls_vendor, monkeypatch):
    with RecordingProxy(refuse_status=407) as proxy:
        monkeypatch.setenv("https_proxy", "http://alice:pw-Proxy-Secret@127.0.0.1:%d" % proxy.port)
        with pytest.raises(BrisovaAPIError) as caught:
            get_settings()
    message = str(caught.value)
    assert message == ("could not reach vendor service at GET %s: the proxy 127.0.0.1:%d refused the tunnel (407)"
                       % (settings_url(tls_vendor.base_url), proxy.port))
    # The proxy's own login goes to the proxy, and only there.
    assert "Proxy-Authorization: Basic YWxpY2U6cHctUHJveHktU2VjcmV0\r\n" in proxy.heads[0]
    assert tls_vendor.requests == []


# --- one deadline per request ------------------------------------------------------------

DRIP = 0.1  # seconds between two bytes; every script below lasts about 20 s when not cut off
DRIPPED = {
    "status line": drip(b"HTTP/1.1 200 " + b"O" * 190, DRIP),
    "headers": [b"HTTP/1.1 200 OK\r\n"] + drip(b"X-Padding: " + b"p" * 200, DRIP),
    "body": [head("200 OK", "Content-Length: %d" % 200)] + drip(b" " * 200, DRIP),
    "error body": [head("500 Oops", "Content-Length: %d" % 200)] + drip(b" " * 200, DRIP),
    "chunked body": [head("200 OK", "Transfer-Encoding: chunked")] + drip(b"1\r\n \r\n" * 40, DRIP),
}


@pytest.mark.parametrize("phase", sorted(DRIPPED))
@pytest.mark.parametrize("endpoint", sorted(CALLS))
def test_a_dripping_service_is_cut_off_at_the_deadline(monkeypatch, phase, endpoint):
    timeout = 1.0
    with ScriptedServer(DRIPPED[phase]) as server:
        monkeypatch.setenv("BRISOVA_API_URL", server.base_url)
        monkeypatch.setenv("BRISOVA_API_TIMEOUT", str(timeout))
        started = time.monotonic()
        with pytest.raises(BrisovaAPIError) as caught:
            CALLS[endpoint](VENDOR_KEY)
        elapsed = time.monotonic() - started
    assert str(caught.value).endswith(": timed out")
    assert caught.value.status == (500 if phase == "error body" else None)
    assert elapsed < timeout + 5  # a generous margin; the script alone would last 20 s


def test_a_service_that_reads_the_request_slowly_is_cut_off_at_the_deadline(monkeypatch):
    # Each write gets on, but the whole body takes about 20 s at the service's pace.
    with SlowReader(seconds=40) as server:
        monkeypatch.setenv("BRISOVA_API_URL", server.base_url)
        monkeypatch.setenv("BRISOVA_API_TIMEOUT", "2")
        started = time.monotonic()
        with pytest.raises(BrisovaAPIError) as caught:
            send_user_question(VENDOR_KEY, "q" * (32 * MiB), 10, 0.01)
        elapsed = time.monotonic() - started
    assert str(caught.value) == "could not reach vendor service at POST %s/v1/usage: timed out" % server.base_url
    assert server.answered == 0
    assert elapsed < 2 + 5  # a generous margin


# --- replies cut short or too large ----------------------------------------------------------

CUT = [
    ("error body cut short", [head("500 Oops", "Content-Length: 100"), b'{"error": "part'],
     "vendor service answered 500 to GET {url}; its error text could not be read: "
     "IncompleteRead(15 bytes read, 85 more expected)", 500),
    ("chunked error body cut short", [head("503 Busy", "Transfer-Encoding: chunked"), b"40\r\npartial"],
     "vendor service answered 503 to GET {url}; its error text could not be read: "
     "IncompleteRead(7 bytes read)", 503),
    ("reply cut short", [head("200 OK", "Content-Length: 100"), SETTINGS_JSON[:20]],
     "could not read the reply of the vendor service to GET {url}: IncompleteRead(20 bytes read, 80 more expected)",
     None),
    ("no reply", [],
     "could not reach vendor service at GET {url}: Remote end closed connection without response", None),
    ("not HTTP", [b"SSH-2.0-OpenSSH_9.2\r\n"],
     "could not reach vendor service at GET {url}: the reply is not HTTP", None),
    ("declared too large", [head("200 OK", "Content-Length: %d" % (400 * MiB)), b"{" * 1000],
     "vendor service sent a reply to GET {url} larger than 1048576 bytes", None),
    ("too large without a length", [head("200 OK", "Connection: close"), b" " * (3 * MiB)],
     "vendor service sent a reply to GET {url} larger than 1048576 bytes", None),
    ("error body too large", [head("500 Oops", "Content-Length: %d" % (2 * MiB)), b"e" * (2 * MiB)],
     "vendor service answered 500 to GET {url}: (error text larger than 1048576 bytes)", 500),
]


@pytest.mark.parametrize("parts, message, status", [case[1:] for case in CUT], ids=[case[0] for case in CUT])
def test_replies_cut_short_or_too_large(monkeypatch, parts, message, status):
    with ScriptedServer(parts) as server:
        monkeypatch.setenv("BRISOVA_API_URL", server.base_url)
        monkeypatch.setenv("BRISOVA_API_TIMEOUT", "10")
        with pytest.raises(BrisovaAPIError) as caught:
            get_settings()
    assert str(caught.value) == message.format(url=settings_url(server.base_url))
    assert caught.value.status == status


def test_a_reply_of_exactly_the_limit_is_read(monkeypatch):
    body = SETTINGS_JSON[:-1] + b" " * (MiB - len(SETTINGS_JSON)) + b"}"
    assert len(body) == MiB
    with ScriptedServer([head("200 OK", "Content-Length: %d" % MiB), body]) as server:
        monkeypatch.setenv("BRISOVA_API_URL", server.base_url)
        assert get_settings() == SETTINGS


def test_deeply_nested_json_is_a_bad_reply(vendor):
    deep = "[" * 100000 + "]" * 100000
    vendor.set_reply("settings", 200, deep)
    with pytest.raises(BrisovaAPIError) as caught:
        get_settings()
    assert str(caught.value) == "vendor service sent a reply to GET %s that is not JSON" % settings_url(
        vendor.base_url)
    vendor.set_reply("settings", 500, deep)
    with pytest.raises(BrisovaAPIError) as caught:
        get_settings()
    assert str(caught.value) == "vendor service answered 500 to GET %s: %s" % (settings_url(vendor.base_url),
                                                                                "[" * 200)


# --- the fields of the settings reply -------------------------------------------------------

FIELD_PROBLEMS = {"model_name": "a non-empty text", "temperature": "a finite number",
                  "api_key": "a non-empty text of visible ASCII characters"}


@pytest.mark.parametrize("field, value", [
    ("model_name", "5"), ("model_name", '""'), ("model_name", '"  "'), ("model_name", "null"),
    ("model_name", '["gpt-4o"]'),
    ("temperature", '"0.2"'), ("temperature", "true"), ("temperature", "NaN"), ("temperature", "Infinity"),
    ("temperature", "1e999"), ("temperature", "null"),
    ("api_key", '{"value": "sk-Hidden-In-Object-77"}'), ("api_key", "5"), ("api_key", '""'),
    ("api_key", '"sk-Hidden With Space-77"'), ("api_key", '"sk-Hidden-Line-77\\n"'), ("api_key", "null"),
])
def test_settings_fields_of_the_wrong_kind_are_refused_without_their_value(vendor, field, value):
    body = json.dumps(SETTINGS)[:-1] + ', "%s": %s}' % (field, value)  # the last member wins
    vendor.set_reply("settings", 200, body)
    with pytest.raises(BrisovaAPIError) as caught:
        get_settings()
    assert str(caught.value) == 'vendor service sent settings to GET %s whose "%s" is not %s' % (
        settings_url(vendor.base_url), field, FIELD_PROBLEMS[field])
    assert caught.value.status is None


@pytest.mark.parametrize("settings", [
    {"model_name": "gpt-4o", "temperature": 2, "api_key": "sk-proj-Ab_9-x"},
    {"temperature": 0.0},
    {"model_name": "m", "extra": {"kept": True}},
])
def test_settings_fields_of_the_right_kind_pass(vendor, settings):
    vendor.settings = settings
    assert get_settings() == settings


# --- masking keys in the service's texts ----------------------------------------------------

@pytest.mark.parametrize("error, shown", [
    ("key vk%2Dtest%2D5f3a9c is suspended", "key *** is suspended"),
    ("key vk%2dtest%2d5f3a9c is suspended", "key *** is suspended"),
    ("key=%76%6B%2D%74%65%73%74%2D%35%66%33%61%39%63", "key=***"),
    ("key \\u0076k-test-5f3a9c", "key ***"),
    ("bad OpenAI key sk-proj-Ab12Cd34Ef56_gh-IJ78 for model", "bad OpenAI key *** for model"),
    ("keys sk-0123456789abcdefABCDEF and vk-other-9c1d2e3f differ", "keys *** and *** differ"),
    ("token=sk%2Dproj%2DAb12Cd34Ef56", "token=***"),
    ("quoted %22sk-proj-Ab12Cd34Ef56%22", "quoted %22***%22"),
    ("header Authorization: Bearer Zm9vYmFyYmF6 rejected", "header Authorization: Bearer *** rejected"),
    ("risk-assessment, task-queue and sk-learn are no keys", "risk-assessment, task-queue and sk-learn are no keys"),
])
def test_key_shaped_texts_are_masked_in_error_texts(vendor, error, shown):
    for body in ({"error": error}, {"error": {"message": error}}, error):
        vendor.set_reply("settings", 403, body)
        with pytest.raises(BrisovaAPIError) as caught:
            get_settings()
        assert str(caught.value) == "vendor service answered 403 to GET %s: %s" % (
            settings_url(vendor.base_url), shown)


def test_a_key_at_the_cut_is_masked_before_cutting(vendor):
    vendor.set_reply("settings", 500, "e" * 189 + " sk-proj-Ab12Cd34Ef56gh78")
    with pytest.raises(BrisovaAPIError) as caught:
        get_settings()
    assert str(caught.value).endswith(": " + "e" * 189 + " ***")


# --- the address: parsed once, no credentials ---------------------------------------------

@pytest.mark.parametrize("address, message", [
    ("http://evil.example\\@127.0.0.1:{port}/", "BRISOVA_API_URL must not hold a user part, a query or a fragment"),
    ("http://user:pw-Url-Secret@127.0.0.1:{port}", "BRISOVA_API_URL must not hold a user part, a query or a fragment"),
    ("http://127.0.0.1:{port}/?token=pw-Url-Secret", "BRISOVA_API_URL must not hold a user part, a query or a fragment"),
    ("http://127.0.0.1:{port}/#pw-Url-Secret", "BRISOVA_API_URL must not hold a user part, a query or a fragment"),
    ("http://127.0.0.1:99999", "BRISOVA_API_URL must be an http:// or https:// address with a valid host, port "
                               "and path, got 'http://127.0.0.1:99999'"),
    ("http://127.0.0.1:{port}x", "BRISOVA_API_URL must be an http:// or https:// address with a valid host, port "
                                 "and path, got 'http://127.0.0.1:{port}x'"),
    ("http://127.0.0.1\\.evil.example:{port}", "BRISOVA_API_URL must be an http:// or https:// address with a valid "
                                               "host, port and path, got 'http://127.0.0.1\\\\.evil.example:{port}'"),
    ("https://[::1%25lo]:{port}", "BRISOVA_API_URL must be an http:// or https:// address with a valid host, port "
                                  "and path, got 'https://[::1%25lo]:{port}'"),
    ("http://127.0.0.1:{port}/a b", "BRISOVA_API_URL must be an http:// or https:// address with a valid host, port "
                                    "and path, got 'http://127.0.0.1:{port}/a b'"),
])
@pytest.mark.parametrize("endpoint", sorted(CALLS))
def test_addresses_that_cannot_be_trusted_are_refused_before_connecting(vendor, monkeypatch, address, message,
                                                                       endpoint):
    monkeypatch.setenv("BRISOVA_API_URL", address.format(port=vendor.port))
    with pytest.raises(ValueError) as caught:
        CALLS[endpoint](VENDOR_KEY)
    assert str(caught.value) == message.format(port=vendor.port)
    assert "pw-Url-Secret" not in str(caught.value)
    assert vendor.requests == []


def test_localhost_is_reached_only_on_a_loopback_address(vendor, monkeypatch):
    monkeypatch.setenv("BRISOVA_API_URL", "http://localhost:%d/" % vendor.port)
    assert get_settings() == SETTINGS
    assert vendor.requests[0]["path"] == "/v1/model-settings"


def test_a_base_path_is_kept(vendor, monkeypatch):
    monkeypatch.setenv("BRISOVA_API_URL", vendor.base_url + "/tenant-7/")
    with pytest.raises(BrisovaAPIError) as caught:
        get_settings()
    assert caught.value.status == 404
    assert vendor.requests[0]["path"] == "/tenant-7/v1/model-settings"


# --- bad settings ------------------------------------------------------------------------

@pytest.mark.parametrize("name, value, message", [
    ("BRISOVA_API_TIMEOUT", "inf", "BRISOVA_API_TIMEOUT must be a finite number, got 'inf'"),
    ("BRISOVA_API_TIMEOUT", "-Infinity", "BRISOVA_API_TIMEOUT must be a finite number, got '-Infinity'"),
    ("BRISOVA_API_TIMEOUT", "nan", "BRISOVA_API_TIMEOUT must be a finite number, got 'nan'"),
    ("BRISOVA_API_TIMEOUT", "1e300", "BRISOVA_API_TIMEOUT must be at most 86400 seconds, got 1e+300"),
    ("BRISOVA_API_TIMEOUT", "86401", "BRISOVA_API_TIMEOUT must be at most 86400 seconds, got 86401.0"),
    ("https_proxy", "ftp://127.0.0.1:21", "the https proxy setting (https_proxy) must be an http:// proxy address "
                                          "with a valid host and port"),
    ("HTTPS_PROXY", "http://u:pw-Proxy-Secret@127.0.0.1:port", "the https proxy setting (https_proxy) must be an "
                                                               "http:// proxy address with a valid host and port"),
])
@pytest.mark.parametrize("endpoint", sorted(CALLS))
def test_bad_service_settings_are_refused_before_connecting(vendor, monkeypatch, name, value, message, endpoint):
    monkeypatch.setenv("BRISOVA_API_URL", vendor.base_url.replace("http://", "https://"))
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError) as caught:
        CALLS[endpoint](VENDOR_KEY)
    assert str(caught.value) == message
    assert vendor.requests == []


@pytest.mark.parametrize("value", ["nan", "NaN", "inf", "-inf", "1e999"])
def test_local_temperature_must_be_finite(monkeypatch, value):
    monkeypatch.setenv("OPENAI_TEMPERATURE", value)
    with pytest.raises(ValueError) as caught:
        BrisovaAPIHandler(brisova_api_key=None).get_openai_data()
    assert str(caught.value) == "OPENAI_TEMPERATURE must be a finite number, got %r" % value


# --- the local usage file -------------------------------------------------------------------

def test_a_new_usage_file_is_readable_by_its_owner_only(monkeypatch, tmp_path):
    usage_file = tmp_path / "usage.jsonl"
    monkeypatch.setenv("BRISOVA_USAGE_FILE", str(usage_file))
    old_mask = os.umask(0o022)
    try:
        send_user_question(VENDOR_KEY, "Wie viele Kunden gibt es in Köln?", 1, 0.5)
    finally:
        os.umask(old_mask)
    assert stat.S_IMODE(usage_file.stat().st_mode) == 0o600
    assert json.loads(usage_file.read_text(encoding="utf-8"))["question"] == "Wie viele Kunden gibt es in Köln?"
