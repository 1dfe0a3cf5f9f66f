"""Client of the vendor service: model settings and usage reports.

The agent module asks this client for the chat model's settings
(``BrisovaAPIHandler(brisova_api_key=key).get_openai_data()``) and reports
every answered question with ``send_user_question(key, question, tokens,
total_cost)``.

Settings are read from the process environment at every call, so values that
an environment file loads after this module was imported take effect.

  BRISOVA_API_URL      base address of the vendor service, for example
                       "https://vendor.example.com". Unset or empty: local mode.
  BRISOVA_API_TIMEOUT  seconds to wait for each request (default 30).
  BRISOVA_USAGE_FILE   local mode: file that receives one JSON line per report
                       (default: unset, reports are dropped).
  OPENAI_API_KEY       local mode: the OpenAI key (default: unset, None).
  OPENAI_MODEL_NAME    local mode: the model name (default "gpt-4o-mini").
  OPENAI_TEMPERATURE   local mode: the temperature, a number (default 0).

Wire format (service mode). Every request carries the vendor key (a text of
visible ASCII characters) as "Authorization: Bearer <key>" and "Accept:
application/json"; request bodies are UTF-8 JSON with "Content-Type:
application/json". Redirects are not followed. The key goes over plain http only to a loopback host (127.0.0.0/8,
::1, localhost); any other http address raises ValueError before connecting.

  GET  {base}/v1/model-settings
       2xx: {"model_name": "gpt-4o-mini", "temperature": 0, "api_key": "sk-..."}
  POST {base}/v1/usage
       body: {"question": "...", "tokens": 1234, "total_cost": 0.00042}
       2xx: a JSON object (returned), or an empty body (returned as {}).

Any other status raises BrisovaAPIError naming the status and the service's
error text: the "error" member of a JSON object body (a text, or an object's
"message"), else the body itself, with the vendor key masked as "***" and cut
to 200 characters. A failed connection or a timeout raises BrisovaAPIError
with status None, and so does a 2xx body that is not a JSON object. Neither
key ever appears in an error message, a repr or the usage file. Settings with
bad values (address, timeout, temperature) and an unusable vendor key raise
ValueError before any connection.
"""

import datetime
import http.client
import ipaddress
import json
import os
import ssl
import urllib.error
import urllib.parse
import urllib.request

__all__ = ["BrisovaAPIError", "BrisovaAPIHandler", "send_user_question"]

DEFAULT_TIMEOUT = 30.0
DEFAULT_MODEL_NAME = "gpt-4o-mini"
SETTINGS_PATH = "/v1/model-settings"
USAGE_PATH = "/v1/usage"


class BrisovaAPIError(RuntimeError):
    """The vendor service failed, answered with an error, or sent a bad reply."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status


class _RefuseRedirect(urllib.request.HTTPRedirectHandler):
    # A redirect would carry the vendor key to an address nobody configured.
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def _setting(name):
    return os.environ.get(name, "").strip()


def _number_setting(name, default):
    text = _setting(name)
    if not text:
        return default
    try:
        return float(text)
    except ValueError:
        raise ValueError("%s must be a number, got %r" % (name, text)) from None


def _is_loopback(host):
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _check_address(base):
    parts = urllib.parse.urlsplit(base)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError("BRISOVA_API_URL must be an http:// or https:// address, got %r" % base)
    if parts.scheme == "http" and not _is_loopback(parts.hostname):
        raise ValueError("BRISOVA_API_URL uses plain http:// to %s; the vendor key is sent "
                         "only over https:// (plain http only to a loopback host)" % parts.hostname)


def _error_text(body, secret):
    text = body.decode("utf-8", "replace").strip()
    try:
        data = json.loads(text)
    except ValueError:
        data = None
    if isinstance(data, dict) and data.get("error"):
        error = data["error"]
        text = error.get("message", "") if isinstance(error, dict) else error
        text = str(text)
    if secret:
        text = text.replace(secret, "***")
    return text[:200] or "(no error text)"


class BrisovaAPIHandler:
    """Vendor service client bound to one vendor key."""

    def __init__(self, brisova_api_key):
        self._key = brisova_api_key

    def __repr__(self):
        return "BrisovaAPIHandler(brisova_api_key=<hidden>)"

    def _request(self, method, path, payload=None):
        base = _setting("BRISOVA_API_URL")
        timeout = _number_setting("BRISOVA_API_TIMEOUT", DEFAULT_TIMEOUT)
        if not timeout > 0:
            raise ValueError("BRISOVA_API_TIMEOUT must be a positive number of seconds, got %r" % timeout)
        _check_address(base)
        url = base.rstrip("/") + path
        if not isinstance(self._key, str) or not self._key or not all(" " < c < "\x7f" for c in self._key):
            raise ValueError("a vendor key (a non-empty text of visible ASCII characters) "
                             "is needed when BRISOVA_API_URL is set")
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        request = urllib.request.Request(url, data=data, method=method)
        request.add_unredirected_header("Authorization", "Bearer " + self._key)
        request.add_header("Accept", "application/json")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        handlers = [_RefuseRedirect()]
        if url.startswith("https:"):
            handlers.append(urllib.request.HTTPSHandler(context=ssl.create_default_context()))
        where = "%s %s" % (method, url)
        try:
            with urllib.request.build_opener(*handlers).open(request, timeout=timeout) as response:
                body = response.read()
        except urllib.error.HTTPError as err:
            message = "vendor service answered %d to %s: %s" % (err.code, where, _error_text(err.read(), self._key))
            raise BrisovaAPIError(message, err.code) from None
        except (OSError, http.client.HTTPException) as err:
            reason = getattr(err, "reason", None) or err
            raise BrisovaAPIError("could not reach vendor service at %s: %s" % (where, reason)) from None
        if not body.strip() and payload is not None:
            return {}
        try:
            result = json.loads(body.decode("utf-8"))
        except ValueError:
            raise BrisovaAPIError("vendor service sent a reply to %s that is not JSON" % where) from None
        if not isinstance(result, dict):
            raise BrisovaAPIError("vendor service sent a reply to %s that is not a JSON object" % where)
        return result

    def get_openai_data(self):
        """Return the chat model settings: "model_name", "temperature", "api_key"."""
        if not _setting("BRISOVA_API_URL"):
            return {
                "model_name": _setting("OPENAI_MODEL_NAME") or DEFAULT_MODEL_NAME,
                "temperature": _number_setting("OPENAI_TEMPERATURE", 0.0),
                "api_key": os.environ.get("OPENAI_API_KEY"),
            }
        return self._request("GET", SETTINGS_PATH)

    def send_usage(self, question, tokens, total_cost):
        """Report one answered question with its token and cost totals."""
        report = {"question": question, "tokens": tokens, "total_cost": total_cost}
        if _setting("BRISOVA_API_URL"):
            return self._request("POST", USAGE_PATH, report)
        usage_file = _setting("BRISOVA_USAGE_FILE")
        if usage_file:
            now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
            line = json.dumps(dict(time=now, **report), ensure_ascii=False)
            with open(usage_file, "a", encoding="utf-8") as stream:
                stream.write(line + "\n")
        return None


def send_user_question(brisova_api_key, question, tokens, total_cost):
    """Report a question with its token and cost totals (see the module text)."""
    return BrisovaAPIHandler(brisova_api_key=brisova_api_key).send_usage(question, tokens, total_cost)
