"""An SMTP server on 127.0.0.1 for the e-mail tests, driven by the real curl.

ESMTP with STARTTLS (a certificate of a throwaway test CA made with openssl;
the server under test trusts it through CURL_CA_BUNDLE) and AUTH PLAIN and
LOGIN, offered only once TLS is on. Every accepted message is kept with its
envelope and the credentials it was sent with. Refusals are scripted:
`refuse_auth` answers 535 to AUTH, `refuse_rcpt` a set of addresses 550, so
that curl ends with a non-zero exit code.

    ca = TestCA(tmp_path)
    stub = SmtpStub(ca)
    ... server env {"CURL_CA_BUNDLE": ca.ca_file}, settings host 127.0.0.1, port stub.port ...
    stub.messages[0].rcpt == ["ana@cliente.test"]
"""

import base64
import socket
import ssl
import subprocess
import threading
from dataclasses import dataclass, field
from pathlib import Path


class TestCA:
    """A CA and a certificate for 127.0.0.1 / localhost signed by it."""

    __test__ = False

    def __init__(self, folder):
        folder = Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        self.ca_file = str(folder / "ca.pem")
        self.cert_file = str(folder / "server.pem")
        self.key_file = str(folder / "server.key")
        ca_key = folder / "ca.key"
        csr = folder / "server.csr"
        ext = folder / "server.ext"
        ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                       "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                       "extendedKeyUsage=serverAuth\n")

        def run(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(ca_key), "-out", self.ca_file,
            "-days", "2", "-subj", "/CN=Velmar Test CA")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key_file, "-out", str(csr),
            "-subj", "/CN=127.0.0.1")
        run("x509", "-req", "-in", str(csr), "-CA", self.ca_file, "-CAkey", str(ca_key), "-CAcreateserial",
            "-out", self.cert_file, "-days", "2", "-extfile", str(ext))


@dataclass
class Message:
    mail_from: str
    rcpt: list
    data: bytes
    user: str
    password: str
    tls: bool

    @property
    def text(self):
        return self.data.decode("utf-8")

    def header(self, name):
        """The value of the first header `name` (headers end at the empty line)."""
        head = self.text.split("\r\n\r\n", 1)[0]
        for line in head.split("\r\n"):
            key, _, value = line.partition(": ")
            if key == name:
                return value
        return None


@dataclass
class _Session:
    tls: bool = False
    user: str = ""
    password: str = ""
    mail_from: str = ""
    rcpt: list = field(default_factory=list)


class SmtpStub:
    def __init__(self, ca):
        self.ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.ctx.load_cert_chain(ca.cert_file, ca.key_file)
        self.lock = threading.Lock()
        self.messages = []
        self.refuse_auth = False
        self.refuse_rcpt = set()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self):
        with self.lock:
            self.messages.clear()
            self.refuse_auth = False
            self.refuse_rcpt = set()

    def close(self):
        self.closed = True
        self.sock.close()

    def to(self, address):
        """The messages delivered to `address`."""
        with self.lock:
            return [m for m in self.messages if address in m.rcpt]

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(20)
        s = _Session()
        f = conn.makefile("rb")

        def send(line):
            conn.sendall(line.encode() + b"\r\n")

        def read():
            line = f.readline()
            if not line:
                raise ConnectionError
            return line.rstrip(b"\r\n").decode("utf-8", "replace")

        try:
            send("220 localhost ESMTP velmar-stub")
            while True:
                line = read()
                verb = line.split(" ", 1)[0].upper()
                arg = line[len(verb):].strip()
                if verb in ("EHLO", "HELO"):
                    caps = ["localhost"] + (["AUTH PLAIN LOGIN"] if s.tls else ["STARTTLS"]) + ["8BITMIME"]
                    for cap in caps[:-1]:
                        send("250-" + cap)
                    send("250 " + caps[-1])
                elif verb == "STARTTLS" and not s.tls:
                    send("220 2.0.0 Ready to start TLS")
                    f.close()
                    conn = self.ctx.wrap_socket(conn, server_side=True)
                    f = conn.makefile("rb")
                    s = _Session(tls=True)
                elif verb == "AUTH" and s.tls:
                    parts = arg.split()
                    mech = parts[0].upper() if parts else ""
                    if mech == "PLAIN":
                        if len(parts) > 1:
                            blob = parts[1]
                        else:
                            send("334 ")
                            blob = read()
                        _, user, password = base64.b64decode(blob).decode().split("\0")
                    elif mech == "LOGIN":
                        send("334 VXNlcm5hbWU6")
                        user = base64.b64decode(read()).decode()
                        send("334 UGFzc3dvcmQ6")
                        password = base64.b64decode(read()).decode()
                    else:
                        send("504 5.5.4 Unrecognized authentication type")
                        continue
                    if self.refuse_auth:
                        send("535 5.7.8 Authentication credentials invalid")
                        continue
                    s.user, s.password = user, password
                    send("235 2.7.0 Authentication successful")
                elif verb == "MAIL":
                    s.mail_from = arg.split(":", 1)[1].strip().strip("<>").split(">")[0]
                    s.rcpt = []
                    send("250 2.1.0 Ok")
                elif verb == "RCPT":
                    address = arg.split(":", 1)[1].strip().strip("<>").split(">")[0]
                    if address in self.refuse_rcpt:
                        send("550 5.1.1 Mailbox unavailable")
                        continue
                    s.rcpt.append(address)
                    send("250 2.1.5 Ok")
                elif verb == "DATA":
                    send("354 End data with <CR><LF>.<CR><LF>")
                    data = b""
                    while True:
                        chunk = f.readline()
                        if not chunk:
                            raise ConnectionError
                        if chunk == b".\r\n":
                            break
                        data += chunk[1:] if chunk.startswith(b"..") else chunk
                    with self.lock:
                        self.messages.append(Message(s.mail_from, list(s.rcpt), data, s.user, s.password, s.tls))
                    send("250 2.0.0 Ok: queued")
                elif verb in ("RSET", "NOOP"):
                    send("250 2.0.0 Ok")
                elif verb == "QUIT":
                    send("221 2.0.0 Bye")
                    break
                else:
                    send("502 5.5.2 Command not recognized")
        except (ConnectionError, OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
