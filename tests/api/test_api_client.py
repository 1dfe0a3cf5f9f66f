"""The vendor service client brisova_ai_sdk.api, against a local vendor service."""

import datetime
import json
import time

import pytest

from brisova_ai_sdk.api import BrisovaAPIError, BrisovaAPIHandler, send_user_question
from fixtures.vendor_stub import VendorStub
from vendor_settings import OPENAI_KEY, SETTINGS, VENDOR_KEY



def settings_url(stub):
    return stub.base_url + "/v1/model-settings"


def usage_url(stub):
    return stub.base_url + "/v1/usage"


# --- service mode: model settings --------------------------------------------

@pytest.mark.parametrize("suffix", ["", "/"])
def test_settings_are_fetched_with_the_bearer_key(vendor, monkeypatch, capsys, suffix):
    monkeypatch.setenv("BRISOVA_API_URL", vendor.base_url + suffix)
    data = BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data()
    assert data == SETTINGS
    assert vendor.requests == [{"method": "GET", "path": "/v1/model-settings",
                                "authorization": "Bearer " + VENDOR_KEY, "content_type": None, "body": b""}]
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("settings", [{}, {"model_name": "gpt-4o"}, {"api_key": OPENAI_KEY, "temperature": 0.3}])
def test_settings_with_missing_keys_are_returned_as_served(monkeypatch, settings):
    with VendorStub(vendor_key=VENDOR_KEY, settings=settings) as stub:
        monkeypatch.setenv("BRISOVA_API_URL", stub.base_url)
        assert BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data() == settings


def test_settings_are_read_from_the_environment_at_call_time(vendor, monkeypatch):
    url = vendor.base_url
    monkeypatch.delenv("BRISOVA_API_URL")
    handler = BrisovaAPIHandler(brisova_api_key=VENDOR_KEY)
    monkeypatch.setenv("BRISOVA_API_URL", url)
    assert handler.get_openai_data() == SETTINGS
    assert len(vendor.requests) == 1


def test_each_call_asks_the_service_again(vendor):
    handler = BrisovaAPIHandler(brisova_api_key=VENDOR_KEY)
    first = handler.get_openai_data()
    vendor.settings["model_name"] = "gpt-4o"
    assert (first["model_name"], handler.get_openai_data()["model_name"]) == ("gpt-4o-mini", "gpt-4o")
    assert len(vendor.requests) == 2


# --- service mode: usage report ----------------------------------------------

def test_usage_report_posts_the_question_and_totals(vendor, capsys):
    result = send_user_question(VENDOR_KEY, "Wie viele Kunden gibt es in Köln?", 168, 4.995e-05)
    assert result == {"status": "recorded"}
    assert vendor.usage_reports == [{"question": "Wie viele Kunden gibt es in Köln?", "tokens": 168,
                                     "total_cost": 4.995e-05}]
    [request] = vendor.requests
    assert (request["method"], request["path"], request["authorization"], request["content_type"]) == (
        "POST", "/v1/usage", "Bearer " + VENDOR_KEY, "application/json")
    assert capsys.readouterr() == ("", "")


def test_usage_report_with_zero_totals_is_sent(vendor):
    send_user_question(VENDOR_KEY, "q", 0, 0)
    assert vendor.usage_reports == [{"question": "q", "tokens": 0, "total_cost": 0}]


@pytest.mark.parametrize("body, expected", [(b"", {}), (b'{"id": 7}', {"id": 7})])
def test_usage_reply_body_is_returned(vendor, body, expected):
    vendor.set_reply("usage", 200, body)
    assert send_user_question(VENDOR_KEY, "q", 1, 0.5) == expected


# --- service mode: errors ------------------------------------------------------

CALLS = {
    "settings": (lambda key: BrisovaAPIHandler(brisova_api_key=key).get_openai_data(), "GET", settings_url),
    "usage": (lambda key: send_user_question(key, "q", 10, 0.01), "POST", usage_url),
}


@pytest.mark.parametrize("endpoint", sorted(CALLS))
def test_wrong_vendor_key_gives_401_without_the_key_in_the_message(vendor, capsys, endpoint):
    call, method, url = CALLS[endpoint]
    with pytest.raises(BrisovaAPIError) as caught:
        call("vk-wrong-key-0042")
    assert str(caught.value) == "vendor service answered 401 to %s %s: invalid vendor key" % (method, url(vendor))
    assert caught.value.status == 401
    assert vendor.usage_reports == []
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("endpoint", sorted(CALLS))
def test_service_failure_500(vendor, endpoint):
    call, method, url = CALLS[endpoint]
    vendor.fail(endpoint)
    with pytest.raises(BrisovaAPIError) as caught:
        call(VENDOR_KEY)
    assert str(caught.value) == "vendor service answered 500 to %s %s: internal error" % (method, url(vendor))
    assert caught.value.status == 500
    assert vendor.usage_reports == []


@pytest.mark.parametrize("status, body, text", [
    (403, {"error": "key %s is suspended" % VENDOR_KEY}, "key *** is suspended"),
    (400, {"error": {"message": "bad %s" % VENDOR_KEY, "code": 9}}, "bad ***"),
    (502, "Bad Gateway\n", "Bad Gateway"),
    (503, b"", "(no error text)"),
    (500, {"detail": "x"}, '{"detail": "x"}'),
    (500, "e" * 300, "e" * 200),
    (500, "e" * 195 + VENDOR_KEY, "e" * 195 + "***"),
    (404, "%s not found" % VENDOR_KEY, "*** not found"),
])
def test_error_text_of_the_service_without_the_vendor_key(vendor, status, body, text):
    vendor.set_reply("settings", status, body)
    with pytest.raises(BrisovaAPIError) as caught:
        BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data()
    assert str(caught.value) == "vendor service answered %d to GET %s: %s" % (status, settings_url(vendor), text)


@pytest.mark.parametrize("body, what", [
    ('["%s"]' % OPENAI_KEY, "not a JSON object"),
    ('"%s"' % OPENAI_KEY, "not a JSON object"),
    ("null", "not a JSON object"),
    ("api_key=%s" % OPENAI_KEY, "not JSON"),
    ("", "not JSON"),
    (b"\xff\xfe{}", "not JSON"),
])
def test_settings_reply_that_is_not_a_json_object(vendor, body, what):
    vendor.set_reply("settings", 200, body)
    with pytest.raises(BrisovaAPIError) as caught:
        BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data()
    assert str(caught.value) == "vendor service sent a reply to GET %s that is %s" % (settings_url(vendor), what)


def test_usage_reply_that_is_not_a_json_object(vendor):
    vendor.set_reply("usage", 200, "[1, 2]")
    with pytest.raises(BrisovaAPIError) as caught:
        send_user_question(VENDOR_KEY, "q", 1, 0.5)
    assert str(caught.value) == "vendor service sent a reply to POST %s that is not a JSON object" % usage_url(vendor)


def test_redirects_are_not_followed(vendor):
    with VendorStub(vendor_key=VENDOR_KEY) as elsewhere:
        vendor.set_reply("settings", 302, b"", headers={"Location": settings_url(elsewhere)})
        with pytest.raises(BrisovaAPIError) as caught:
            BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data()
        assert caught.value.status == 302
        assert str(caught.value) == "vendor service answered 302 to GET %s: (no error text)" % settings_url(vendor)
        assert elsewhere.requests == []


def test_stopped_service_cannot_be_reached(monkeypatch):
    stub = VendorStub(vendor_key=VENDOR_KEY).start()
    url = settings_url(stub)
    stub.stop()
    monkeypatch.setenv("BRISOVA_API_URL", url[: -len("/v1/model-settings")])
    with pytest.raises(BrisovaAPIError) as caught:
        BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data()
    assert str(caught.value).startswith("could not reach vendor service at GET %s: " % url)
    assert "Connection refused" in str(caught.value)
    assert caught.value.status is None


@pytest.mark.parametrize("endpoint", sorted(CALLS))
def test_timeout_is_honoured(vendor, monkeypatch, endpoint):
    call, method, url = CALLS[endpoint]
    monkeypatch.setenv("BRISOVA_API_TIMEOUT", "0.5")
    vendor.delay(endpoint, 3)
    started = time.monotonic()
    with pytest.raises(BrisovaAPIError) as caught:
        call(VENDOR_KEY)
    elapsed = time.monotonic() - started
    assert str(caught.value) == "could not reach vendor service at %s %s: timed out" % (method, url(vendor))
    assert 0.4 < elapsed < 2


def test_default_timeout_waits_for_a_slow_service(vendor):
    vendor.delay("settings", 1)
    assert BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data() == SETTINGS


@pytest.mark.parametrize("value, message", [
    ("soon", "BRISOVA_API_TIMEOUT must be a number, got 'soon'"),
    ("0", "BRISOVA_API_TIMEOUT must be a positive number of seconds, got 0.0"),
    ("-2", "BRISOVA_API_TIMEOUT must be a positive number of seconds, got -2.0"),
])
def test_bad_timeout_setting(vendor, monkeypatch, value, message):
    monkeypatch.setenv("BRISOVA_API_TIMEOUT", value)
    with pytest.raises(ValueError) as caught:
        BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data()
    assert str(caught.value) == message
    assert vendor.requests == []


# --- service mode: address and key checks ---------------------------------------

@pytest.mark.parametrize("base, host", [
    ("http://203.0.113.1", "203.0.113.1"),
    ("http://203.0.113.1:8080/", "203.0.113.1"),
    ("http://vendor.example.com", "vendor.example.com"),
    ("http://127.0.0.1.example.com", "127.0.0.1.example.com"),
    ("HTTP://[2001:db8::1]:80", "2001:db8::1"),
])
@pytest.mark.parametrize("endpoint", sorted(CALLS))
def test_plain_http_to_other_hosts_is_refused_before_connecting(monkeypatch, base, host, endpoint):
    monkeypatch.setenv("BRISOVA_API_URL", base)
    started = time.monotonic()
    with pytest.raises(ValueError) as caught:
        CALLS[endpoint][0](VENDOR_KEY)
    assert time.monotonic() - started < 5  # no connection was tried: the bound is far beyond this
    assert str(caught.value) == ("BRISOVA_API_URL uses plain http:// to %s; the vendor key is sent only over "
                                 "https:// (plain http only to a loopback host)" % host)


@pytest.mark.parametrize("base", ["vendor.example.com", "ftp://vendor.example.com", "https://", "file:///etc"])
def test_address_must_be_http_or_https(monkeypatch, base):
    monkeypatch.setenv("BRISOVA_API_URL", base)
    with pytest.raises(ValueError) as caught:
        BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data()
    assert str(caught.value) == "BRISOVA_API_URL must be an http:// or https:// address, got %r" % base


def test_plain_http_to_localhost_is_allowed(vendor, monkeypatch):
    monkeypatch.setenv("BRISOVA_API_URL", vendor.base_url.replace("127.0.0.1", "LocalHost"))
    assert BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data() == SETTINGS


@pytest.mark.parametrize("host", ["127.0.0.2", "127.255.0.9", "[::1]"])
def test_plain_http_to_other_loopback_addresses_is_attempted(vendor, monkeypatch, host):
    # Nothing listens there, so the attempt itself fails: the address check let it through.
    port = vendor.base_url.rsplit(":", 1)[1]
    monkeypatch.setenv("BRISOVA_API_URL", "http://%s:%s" % (host, port))
    with pytest.raises(BrisovaAPIError) as caught:
        BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data()
    assert str(caught.value).startswith("could not reach vendor service at GET http://%s:%s/v1/model-settings: "
                                        % (host, port))


def test_https_is_attempted(vendor, monkeypatch):
    # The local service speaks plain http, so the TLS handshake fails: the request was made over https.
    https_base = vendor.base_url.replace("http://", "https://")
    monkeypatch.setenv("BRISOVA_API_URL", https_base)
    handler = BrisovaAPIHandler(brisova_api_key=VENDOR_KEY)
    with pytest.raises(BrisovaAPIError) as caught:
        handler.get_openai_data()
    message = str(caught.value)
    assert message.startswith("could not reach vendor service at GET %s/v1/model-settings: " % https_base)
    assert "SSL" in message
    assert VENDOR_KEY not in message
    assert vendor.requests == []


@pytest.mark.parametrize("key", [None, "", 12345, b"vk-bytes", "vk-1\r\nX-Extra: 1", "vk 1", "vk-\u20ac"])
@pytest.mark.parametrize("endpoint", sorted(CALLS))
def test_service_mode_needs_a_vendor_key_fit_for_a_header(vendor, key, endpoint):
    with pytest.raises(ValueError) as caught:
        CALLS[endpoint][0](key)
    assert str(caught.value) == ("a vendor key (a non-empty text of visible ASCII characters) "
                                 "is needed when BRISOVA_API_URL is set")
    assert vendor.requests == []


def test_repr_hides_the_key():
    assert repr(BrisovaAPIHandler(brisova_api_key=VENDOR_KEY)) == "BrisovaAPIHandler(brisova_api_key=<hidden>)"


# --- local mode ------------------------------------------------------------------

@pytest.mark.parametrize("url", [None, "", "   "])
def test_local_mode_defaults(monkeypatch, url):
    if url is not None:
        monkeypatch.setenv("BRISOVA_API_URL", url)
    data = BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data()
    assert data == {"model_name": "gpt-4o-mini", "temperature": 0.0, "api_key": None}


def test_local_mode_settings_from_the_environment(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", OPENAI_KEY)
    monkeypatch.setenv("OPENAI_MODEL_NAME", "gpt-4o")
    monkeypatch.setenv("OPENAI_TEMPERATURE", "0.7")
    data = BrisovaAPIHandler(brisova_api_key=None).get_openai_data()
    assert data == {"model_name": "gpt-4o", "temperature": 0.7, "api_key": OPENAI_KEY}


@pytest.mark.parametrize("text, value", [("1", 1.0), (" 0.25 ", 0.25), ("", 0.0), ("2e-1", 0.2)])
def test_local_mode_temperature(monkeypatch, text, value):
    monkeypatch.setenv("OPENAI_TEMPERATURE", text)
    temperature = BrisovaAPIHandler(brisova_api_key=None).get_openai_data()["temperature"]
    assert (type(temperature), temperature) == (float, value)


@pytest.mark.parametrize("text", ["warm", "0,7"])
def test_local_mode_bad_temperature(monkeypatch, text):
    monkeypatch.setenv("OPENAI_TEMPERATURE", text)
    with pytest.raises(ValueError) as caught:
        BrisovaAPIHandler(brisova_api_key=None).get_openai_data()
    assert str(caught.value) == "OPENAI_TEMPERATURE must be a number, got %r" % text


def test_local_usage_file_gets_one_json_line_per_report(monkeypatch, tmp_path, capsys):
    usage_file = tmp_path / "usage.jsonl"
    monkeypatch.setenv("BRISOVA_USAGE_FILE", str(usage_file))
    monkeypatch.setenv("OPENAI_API_KEY", OPENAI_KEY)
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    assert send_user_question(VENDOR_KEY, "Wie viele Kunden gibt es in Köln?", 168, 4.995e-05) is None
    assert send_user_question(VENDOR_KEY, "second", 0, 0) is None
    after = datetime.datetime.now(datetime.timezone.utc)
    text = usage_file.read_text(encoding="utf-8")
    assert VENDOR_KEY not in text and OPENAI_KEY not in text
    lines = [json.loads(line) for line in text.splitlines()]
    times = [datetime.datetime.fromisoformat(line.pop("time")) for line in lines]
    assert lines == [{"question": "Wie viele Kunden gibt es in Köln?", "tokens": 168, "total_cost": 4.995e-05},
                     {"question": "second", "tokens": 0, "total_cost": 0}]
    assert all(t.utcoffset() == datetime.timedelta(0) and before <= t <= after for t in times)
    assert text.endswith("\n") and len(text.splitlines()) == 2
    assert capsys.readouterr() == ("", "")


def test_local_usage_file_is_appended_to(monkeypatch, tmp_path):
    usage_file = tmp_path / "usage.jsonl"
    usage_file.write_text('{"earlier": true}\n', encoding="utf-8")
    monkeypatch.setenv("BRISOVA_USAGE_FILE", str(usage_file))
    send_user_question(VENDOR_KEY, "q", 3, 0.1)
    lines = usage_file.read_text(encoding="utf-8").splitlines()
    assert lines[0] == '{"earlier": true}'
    assert {k: v for k, v in json.loads(lines[1]).items() if k != "time"} == {
        "question": "q", "tokens": 3, "total_cost": 0.1}


def test_local_usage_without_a_usage_file_writes_nothing(monkeypatch, tmp_path, capsys):
    monkeypatch.chdir(tmp_path)
    assert send_user_question(VENDOR_KEY, "q", 3, 0.1) is None
    assert list(tmp_path.iterdir()) == []
    assert capsys.readouterr() == ("", "")


def test_local_usage_file_in_a_missing_directory(monkeypatch, tmp_path):
    monkeypatch.setenv("BRISOVA_USAGE_FILE", str(tmp_path / "missing" / "usage.jsonl"))
    with pytest.raises(FileNotFoundError):
        send_user_question(VENDOR_KEY, "q", 3, 0.1)
    assert list(tmp_path.iterdir()) == []


# --- the settings as the agent uses them ------------------------------------------

@pytest.mark.parametrize("settings", [SETTINGS, {"model_name": "gpt-4o", "temperature": 0.4, "api_key": OPENAI_KEY}])
def test_served_settings_suit_the_chat_model(monkeypatch, settings):
    from langchain_openai import ChatOpenAI
    from fixtures.openai_stub import ChatStub, reply_text

    with VendorStub(vendor_key=VENDOR_KEY, settings=settings) as stub, ChatStub([reply_text("ok")]) as chat:
        monkeypatch.setenv("BRISOVA_API_URL", stub.base_url)
        monkeypatch.setenv("OPENAI_API_BASE", chat.base_url)
        data = BrisovaAPIHandler(brisova_api_key=VENDOR_KEY).get_openai_data()
        llm = ChatOpenAI(openai_api_key=data.get("api_key"), model=data.get("model_name"),
                         temperature=data.get("temperature", 1))
        assert llm.invoke("q").content == "ok"
    [request] = chat.requests
    assert (request["authorization"], request["body"]["model"], request["body"]["temperature"]) == (
        "Bearer " + OPENAI_KEY, settings["model_name"], settings["temperature"])
