"""Local HTTPS rig for end-to-end runs of the built tool.

The tool reaches the update service only through HTTPS_PROXY, and trusts only
the store that SSL_CERT_FILE names; the rig provides both on 127.0.0.1, so a
run never leaves the machine and the product needs no test hook.

    from rig import Rig, Archive, Status, Redirect, Cut, Hangup, Stream, \
        Stall, Sequence

    with Rig() as rig:
        rig.serve(rig.commit_path("abc"), Archive(data))
        proc = rig.run_tool([base_dir, list_path])
        rig.requests   # every request that came through the tunnels

Rig(rate=None)        makes a throwaway CA with the `openssl` command in a
                      temporary directory and starts an intercepting proxy on
                      an ephemeral port of 127.0.0.1 (threads of this
                      process). close() (or leaving the `with`) stops it and
                      removes the directory. With rate (bytes per second),
                      every response is sent no faster than that, each one
                      paced on its own from its first byte, as a CDN limits
                      each connection.
rig.host              the update host the tool asks for (PREBAKE_UPDATE_HOST
                      from the environment, else the built-in default).
rig.commit_path(commit, arch="x64") / rig.commit_url(...)
                      the download path / address of a commit's build.
rig.cli_path(commit, arch="x64") / rig.cli_url(...)
                      the same for the commit's CLI build (Remote-SSH's).
rig.serve(path, response, host=None)
                      answer GET <path> on host (default rig.host) with one of
                      the responses below. Unknown paths get a 599.
rig.redirect_chain(path, hops, final, hosts=None)
                      make `path` the start of `hops` 302 redirects, each to an
                      https address on the next of `hosts` (cycled; default
                      just rig.host), the last landing on `final`, a response.
rig.refuse_tunnel(host, code)
                      answer CONNECT to host with `code` (403, 407, ...)
                      instead of opening the tunnel.
rig.set_cert(host, kind)
                      the certificate the proxy shows for host: "trusted"
                      (default), "untrusted" (signed by a CA the tool does not
                      know) or "wrong-host" (trusted, but for another name).
rig.env(**extra)      a minimal environment for the tool: PATH, HTTPS_PROXY,
                      SSL_CERT_FILE, plus extra (value None removes a name).
rig.run_tool(args, platform="linux/amd64", timeout=120, env=None, umask=0o022,
             prefix=(), raw=False)
                      runs os.environ["PREBAKE_TOOL"] with TARGETPLATFORM set
                      (None leaves it out) and returns subprocess's
                      CompletedProcess with text stdout and stderr. prefix is
                      a command that runs the tool, such as setpriv, unshare
                      or /usr/bin/time with its options. Unless raw, the
                      lines that name a failed commit and each install, and
                      the installs' Removed lines, are checked and taken out
                      of stdout (named_lines.py).
rig.requests          list of Request(method, host, path, headers) in arrival
                      order; headers is a list of (name, value) pairs.
rig.connects          list of "host:port" targets of CONNECT requests.
rig.plain_requests    requests that arrived as plain http proxy requests
                      (they are answered 502 and never served).
rig.max_in_flight     the most requests that were being answered at once
                      (from the end of a request's head to the last byte of
                      its response); a client's own downloads overlap at
                      least as much.

Responses:
  Archive(data, chunk=65536, pause=0)
                               200 with Content-Length, streamed in chunks,
                               sleeping `pause` seconds before each but the
                               first.
  Stream(make_chunks, code=200, cut=False)
                               `code` in chunked transfer encoding, streaming
                               the byte strings of the iterable make_chunks()
                               returns, so a body need never be held whole;
                               with cut, the connection closes after them,
                               without the chunk that ends the body.
  Status(code, body=b"", content_type="text/plain")
  Redirect(location, code=302) with a small HTML body of its own.
  Cut(data, declared, reset=False, until=None)
                               200 that promises `declared` bytes, sends
                               `data`, then closes the connection; with reset,
                               once the client has acknowledged `data`, it
                               resets the connection (RST) instead. until, a
                               callable, is called after `data` is sent and
                               before the close, so that a test can hold the
                               close until the client has done something.
  Hangup(reset=False)          closes (or resets) the connection after the
                               request's head, before any response.
  Stall(data, hold=60)         200 that promises len(data) bytes, sends the
                               first half, then sends nothing more until the
                               client closes the connection (at most `hold`
                               seconds), and closes it.
  Sequence(*responses)         each request gets the next of responses; the
                               last one answers every request after it.
"""

import fcntl
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import termios
import threading
import time
from collections import namedtuple

from named_lines import take_named_lines

DEFAULT_UPDATE_HOST = "update.code.visualstudio.com"
Request = namedtuple("Request", "method host path headers")


class Archive:
    def __init__(self, data, chunk=65536, pause=0):
        self.data, self.chunk, self.pause = data, chunk, pause

    def send(self, conn):
        conn.sendall(_head(200, "OK", [("Content-Type", "application/gzip"),
                                       ("Content-Length", len(self.data))]))
        for i in range(0, len(self.data), self.chunk):
            if i and self.pause:
                time.sleep(self.pause)
            conn.sendall(self.data[i:i + self.chunk])
        return True


class Stream:
    def __init__(self, make_chunks, code=200, cut=False):
        self.make_chunks, self.code, self.cut = make_chunks, code, cut

    def send(self, conn):
        conn.sendall(_head(self.code, "Stream", [
            ("Content-Type", "application/gzip"),
            ("Transfer-Encoding", "chunked")]))
        for chunk in self.make_chunks():
            if chunk:
                conn.sendall(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
        if self.cut:
            return False
        conn.sendall(b"0\r\n\r\n")
        return True


class Status:
    def __init__(self, code, body=b"", content_type="text/plain"):
        self.code, self.body, self.content_type = code, body, content_type

    def send(self, conn):
        conn.sendall(_head(self.code, "Status", [
            ("Content-Type", self.content_type),
            ("Content-Length", len(self.body))]) + self.body)
        return True


class Redirect:
    def __init__(self, location, code=302):
        self.location, self.code = location, code

    def send(self, conn):
        body = b"<html><body>moved</body></html>\n"
        conn.sendall(_head(self.code, "Found", [
            ("Location", self.location), ("Content-Type", "text/html"),
            ("Content-Length", len(body))]) + body)
        return True


class Cut:
    def __init__(self, data, declared, reset=False, until=None):
        self.data, self.declared, self.reset = data, declared, reset
        self.until = until

    def send(self, conn):
        conn.sendall(_head(200, "OK", [("Content-Length", self.declared)]) +
                     self.data)
        if self.until is not None:
            self.until()
        if self.reset:
            _reset(conn)
        return False  # The connection closes before the promised end.


class Hangup:
    def __init__(self, reset=False):
        self.reset = reset

    def send(self, conn):
        if self.reset:
            _reset(conn)
        return False


class Stall:
    def __init__(self, data, hold=60):
        self.data, self.hold = data, hold

    def send(self, conn):
        conn.sendall(_head(200, "OK", [("Content-Type", "application/gzip"),
                                       ("Content-Length", len(self.data))]) +
                     self.data[:len(self.data) // 2])
        deadline = time.monotonic() + self.hold
        while time.monotonic() < deadline:
            conn.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                if not conn.recv(65536):
                    break  # The client gave up.
            except socket.timeout:
                break
        return False


class Sequence:
    def __init__(self, *responses):
        self.responses, self.count = list(responses), 0
        self.lock = threading.Lock()

    def send(self, conn):
        with self.lock:
            response = self.responses[min(self.count,
                                          len(self.responses) - 1)]
            self.count += 1
        return response.send(conn)


def _reset(conn, timeout=10):
    """Closes conn with an RST once the peer has acknowledged all we sent,
    so that what was sent is readable on its side before the reset."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        unacked = struct.unpack("i", fcntl.ioctl(
            conn.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
        if unacked == 0:
            break
        time.sleep(0.005)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                    struct.pack("ii", 1, 0))
    conn.close()


class _Paced:
    """A socket whose sendall keeps to `rate` bytes per second, counted from
    its first byte; everything else goes to the socket itself."""

    PIECE = 1 << 16

    def __init__(self, sock, rate):
        self._sock, self._rate = sock, rate
        self._start, self._sent = None, 0

    def sendall(self, data):
        view = memoryview(data)
        if self._start is None:
            self._start = time.monotonic()
        for i in range(0, len(view), self.PIECE):
            piece = view[i:i + self.PIECE]
            delay = self._start + self._sent / self._rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self._sock.sendall(piece)
            self._sent += len(piece)

    def __getattr__(self, name):
        return getattr(self._sock, name)


def _head(code, reason, headers):
    lines = [f"HTTP/1.1 {code} {reason}"]
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class _Certs:
    """A trusted CA, an untrusted one, and leaf certificates on demand."""

    def __init__(self, workdir):
        self.dir = workdir
        self.lock = threading.Lock()
        self.leaves = {}
        self.ca_pem = self._make_ca("trusted")
        self._make_ca("untrusted")

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], cwd=self.dir, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=60)

    def _make_ca(self, name):
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                      "-subj", f"/CN=prebake test {name} CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                      "-keyout", f"{name}-ca.key", "-out", f"{name}-ca.pem")
        return os.path.join(self.dir, f"{name}-ca.pem")

    def leaf(self, host, kind):
        """Paths (cert, key) of a leaf for host of the given kind."""
        with self.lock:
            if (host, kind) not in self.leaves:
                self.leaves[(host, kind)] = self._make_leaf(host, kind)
            return self.leaves[(host, kind)]

    def _make_leaf(self, host, kind):
        name = f"leaf{len(self.leaves)}"
        ca = "untrusted" if kind == "untrusted" else "trusted"
        san = "wrong-host.invalid" if kind == "wrong-host" else host
        with open(os.path.join(self.dir, f"{name}.ext"), "w") as f:
            f.write(f"subjectAltName=DNS:{san}\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        self._openssl("req", "-new", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes",
                      "-subj", f"/CN={san}", "-keyout", f"{name}.key",
                      "-out", f"{name}.csr")
        self._openssl("x509", "-req", "-in", f"{name}.csr", "-days", "2",
                      "-CA", f"{ca}-ca.pem", "-CAkey", f"{ca}-ca.key",
                      "-set_serial", str(1000 + len(self.leaves)),
                      "-extfile", f"{name}.ext", "-out", f"{name}.pem")
        return (os.path.join(self.dir, f"{name}.pem"),
                os.path.join(self.dir, f"{name}.key"))


class Rig:
    def __init__(self, rate=None):
        self.rate = rate
        self.host = os.environ.get("PREBAKE_UPDATE_HOST") or DEFAULT_UPDATE_HOST
        self.dir = tempfile.mkdtemp(prefix="prebake-rig-")
        self.requests, self.connects, self.plain_requests = [], [], []
        self.max_in_flight, self._in_flight = 0, 0
        self._routes, self._cert_kinds, self._refusals = {}, {}, {}
        self._lock = threading.Lock()
        self._conns = set()
        self._closed = False
        try:
            self._certs = _Certs(self.dir)
            self._listener = socket.create_server(("127.0.0.1", 0))
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    # Scenario set-up.

    def commit_path(self, commit, arch="x64"):
        return f"/commit:{commit}/server-linux-{arch}/stable"

    def commit_url(self, commit, arch="x64"):
        return f"https://{self.host}{self.commit_path(commit, arch)}"

    def cli_path(self, commit, arch="x64"):
        return f"/commit:{commit}/cli-alpine-{arch}/stable"

    def cli_url(self, commit, arch="x64"):
        return f"https://{self.host}{self.cli_path(commit, arch)}"

    def serve(self, path, response, host=None):
        with self._lock:
            self._routes[(host or self.host, path)] = response

    def redirect_chain(self, path, hops, final, hosts=None):
        hosts = hosts or [self.host]
        here_host, here_path = self.host, path
        for i in range(hops):
            next_host = hosts[i % len(hosts)]
            next_path = f"/hop/{i + 1}{path}"
            self.serve(here_path, Redirect(f"https://{next_host}{next_path}"),
                       here_host)
            here_host, here_path = next_host, next_path
        self.serve(here_path, final, here_host)

    def refuse_tunnel(self, host, code):
        with self._lock:
            self._refusals[host] = code

    def set_cert(self, host, kind):
        assert kind in ("trusted", "untrusted", "wrong-host"), kind
        with self._lock:
            self._cert_kinds[host] = kind

    # Running the tool.

    def env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "HTTPS_PROXY": f"http://127.0.0.1:{self.port}",
               "SSL_CERT_FILE": self._certs.ca_pem}
        for name, value in extra.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def run_tool(self, args, platform="linux/amd64", timeout=120, env=None,
                 umask=0o022, prefix=(), cwd=None, preexec=None, raw=False):
        env = dict(self.env() if env is None else env)
        if platform is not None:
            env["TARGETPLATFORM"] = platform

        def set_up_child():
            os.umask(umask)
            if preexec is not None:
                preexec()
        proc = subprocess.run([*prefix, os.environ["PREBAKE_TOOL"], *args],
                              env=env, cwd=cwd,
                              capture_output=True, text=True, timeout=timeout,
                              preexec_fn=set_up_child)
        if not raw:
            proc.stdout = take_named_lines(proc.stdout)
        return proc

    # Life cycle.

    def close(self):
        with self._lock:
            self._closed = True
            conns = list(self._conns)
        _quiet_close(self._listener)  # shutdown wakes the blocked accept.
        for conn in conns:
            _quiet_close(conn)
        self._thread.join(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # The proxy.

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            conn.settimeout(60)
            with self._lock:
                if self._closed:
                    _quiet_close(conn)
                    return
                self._conns.add(conn)
            threading.Thread(target=self._handle, args=(conn,),
                             daemon=True).start()

    def _handle(self, conn):
        try:
            self._tunnel(conn)
        except (OSError, ssl.SSLError, ValueError):
            pass  # A client that gives up or rejects our certificate.
        finally:
            with self._lock:
                self._conns.discard(conn)
            _quiet_close(conn)

    def _tunnel(self, conn):
        reader = _Reader(conn)
        head = reader.head()
        if head is None:
            return
        method, target, _ = head[0]
        if method != "CONNECT":
            with self._lock:
                self.plain_requests.append(
                    Request(method, "", target, head[1]))
            conn.sendall(_head(502, "No plain http here",
                               [("Content-Length", 0)]))
            return
        host = target.rsplit(":", 1)[0]
        with self._lock:
            self.connects.append(target)
            kind = self._cert_kinds.get(host, "trusted")
            refusal = self._refusals.get(host)
        if refusal is not None:
            extra = ([("Proxy-Authenticate", 'Basic realm="rig"')]
                     if refusal == 407 else [])
            conn.sendall(_head(refusal, "Refused",
                               extra + [("Content-Length", 0)]))
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*self._certs.leaf(host, kind))
        tls = ctx.wrap_socket(conn, server_side=True)
        with self._lock:
            self._conns.add(tls)
        try:
            self._serve_requests(tls, host)
        finally:
            with self._lock:
                self._conns.discard(tls)
            _quiet_close(tls)

    def _serve_requests(self, tls, host):
        reader = _Reader(tls)
        while True:
            head = reader.head()
            if head is None:
                return
            (method, path, _), headers = head
            with self._lock:
                self.requests.append(Request(method, host, path, headers))
                response = self._routes.get((host, path))
                self._in_flight += 1
                self.max_in_flight = max(self.max_in_flight, self._in_flight)
            if response is None:
                response = Status(599, b"no scenario for this path\n")
            try:
                keep_open = response.send(
                    _Paced(tls, self.rate) if self.rate else tls)
            finally:
                with self._lock:
                    self._in_flight -= 1
            if not keep_open:
                return


class _Reader:
    """Reads request heads off a socket."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
            if len(self.buf) > 1 << 20:
                raise ValueError("request head too large")
        raw, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = raw.decode("latin-1").split("\r\n")
        request_line = tuple(lines[0].split(" ", 2))
        if len(request_line) != 3:
            raise ValueError("bad request line")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        return request_line, headers


def _quiet_close(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass
