"""Fixtures of the vendor client's tests: no vendor, proxy or certificate settings of the machine
leak in, a vendor stub, and a certificate authority for an HTTPS vendor service on 127.0.0.1."""

import shutil
import ssl
import subprocess

import pytest

from fixtures.vendor_stub import VendorStub
from vendor_settings import ALL_SETTINGS, SETTINGS, VENDOR_KEY

# Read by the client's transport: proxies and the trusted certificates.
NETWORK_SETTINGS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                    "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR")


@pytest.fixture(autouse=True)
def clean_network_env(monkeypatch):
    for name in NETWORK_SETTINGS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    """A test authority (ca.pem) and a server certificate for 127.0.0.1 and the name vendor.test
    it signed (server.pem, server.key), made with the openssl command."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is needed to make test certificates")
    folder = tmp_path_factory.mktemp("tls")

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=brisova test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    (folder / "server.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:vendor.test\nbasicConstraints=critical,CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                                       "authorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return folder


@pytest.fixture
def server_tls(certificates):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificates / "server.pem", certificates / "server.key")
    return context


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ALL_SETTINGS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def vendor(monkeypatch):
    with VendorStub(vendor_key=VENDOR_KEY, settings=SETTINGS) as stub:
        monkeypatch.setenv("BRISOVA_API_URL", stub.base_url)
        yield stub
