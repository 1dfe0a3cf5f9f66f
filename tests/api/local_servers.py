"""Local servers for the vendor client's transport tests, all on 127.0.0.1: a recording proxy
and a server that plays a script of raw bytes (drips, cuts replies short, sends too much)."""

import ipaddress
import socket
import threading
import time

from fixtures.slow_to_accept import pump as _pump


class _TcpServer:
    """Accepts connections on 127.0.0.1 and hands each to `serve(conn)` on its own thread."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.05)
        self._stopping = threading.Event()
        self._threads = []
        self._accepter = threading.Thread(target=self._accept, daemon=True)
        self.port = self._listener.getsockname()[1]

    def __enter__(self):
        self._accepter.start()
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        self._accepter.join()
        self._listener.close()
        for thread in self._threads:
            thread.join(5)

    def _accept(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            thread = threading.Thread(target=self._run, args=(conn,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _run(self, conn):
        with conn:
            try:
                self.serve(conn)
            except OSError:
                pass  # the client went away

    def serve(self, conn):
        raise NotImplementedError


def read_head(conn):
    """The request line and headers (up to the blank line) as text."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(1)
        if not chunk:
            break
        head += chunk
    return head.decode("latin-1")


class RecordingProxy(_TcpServer):
    """An HTTP proxy that records the head of every request it gets. A CONNECT to 127.0.0.1 is
    answered 200 and relayed both ways (or refused with `refuse_status`); any other request is
    answered 502 without being forwarded."""

    def __init__(self, refuse_status=None):
        super().__init__()
        self.refuse_status = refuse_status
        self.heads = []

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def requests(self):
        """(method, target) of each recorded request."""
        return [tuple(head.split(" ", 2)[:2]) for head in self.heads]

    def serve(self, conn):
        conn.settimeout(10)
        head = read_head(conn)
        self.heads.append(head)
        method, target = head.split(" ", 2)[:2]
        host, _, port = target.rpartition(":")
        if method != "CONNECT" or host != "127.0.0.1":
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        if self.refuse_status:
            conn.sendall(b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n\r\n" % self.refuse_status)
            return
        with socket.create_connection((host, int(port)), timeout=10) as upstream:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            relay = threading.Thread(target=_pump, args=(upstream, conn), daemon=True)
            relay.start()
            _pump(conn, upstream)
            relay.join(10)


class ScriptedServer(_TcpServer):
    """Reads one request head, then sends `parts` in order: bytes are sent as they are, a number
    is a pause in seconds. Closes the connection at the end. `sent` counts the bytes sent."""

    def __init__(self, parts):
        super().__init__()
        self.parts = parts
        self.heads = []
        self.sent = 0

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def serve(self, conn):
        conn.settimeout(30)
        self.heads.append(read_head(conn))
        for part in self.parts:
            if isinstance(part, (int, float)):
                time.sleep(part)
            else:
                conn.sendall(part)
                self.sent += len(part)


def drip(data, pause):
    """`data` one byte at a time with `pause` seconds between the bytes."""
    parts = []
    for i in range(len(data)):
        parts += [data[i:i + 1], pause]
    return parts


class SlowReader(_TcpServer):
    """Reads a request's head, then its body a little at a time (`chunk` bytes every `pause`
    seconds) for `seconds`, then the rest at once, and answers 200 with an empty JSON object.
    `answered` counts the requests read to their end."""

    def __init__(self, seconds, chunk=32768, pause=0.02):
        super().__init__()
        self.seconds, self.chunk, self.pause = seconds, chunk, pause
        self.answered = 0

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def serve(self, conn):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.chunk)
        conn.settimeout(30)
        head = read_head(conn)
        length = int(head.lower().split("content-length:", 1)[1].split("\r\n", 1)[0])
        slow_until = time.monotonic() + self.seconds
        while length > 0:
            data = conn.recv(min(length, self.chunk if time.monotonic() < slow_until else 1 << 20))
            if not data:
                return
            length -= len(data)
            if time.monotonic() < slow_until:
                time.sleep(self.pause)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}")
        self.answered += 1


class ClosingServer(_TcpServer):
    """Closes every connection at once; `connections` counts them."""

    def __init__(self):
        super().__init__()
        self.connections = 0

    def serve(self, conn):
        self.connections += 1


class Resolver:
    """Stands in for the system's name look-up (socket.getaddrinfo): every name resolves to
    127.0.0.1, except the names in `stuck`, whose look-up waits until `release()` (at most a
    minute) and then fails. Numeric hosts go to the real look-up; `names` records the others."""

    def __init__(self, real):
        self._real = real
        self._released = threading.Event()
        self.stuck = set()
        self.names = []

    def release(self):
        self._released.set()

    def __call__(self, host, port, *args, **kwargs):
        try:
            ipaddress.ip_address(host)
        except ValueError:
            pass
        else:
            return self._real(host, port, *args, **kwargs)
        host.encode("idna")  # the real look-up fails the same way on names it cannot encode
        self.names.append(host)
        if host in self.stuck:
            self._released.wait(60)
            raise socket.gaierror(socket.EAI_AGAIN, "Temporary failure in name resolution")
        return self._real("127.0.0.1", port, *args, **kwargs)
