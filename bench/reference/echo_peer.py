"""The least a terminal service can be: a stand-in for `vx host` to talk to,
small enough that what remains of a keystroke's round trip is vx's own.

It answers the host list with one host ("web"), a session ticket for it, and
the session's WebSocket: a "hello", then every input frame sent straight back
as an output frame with the same bytes. No shell, no event loop: one blocking
thread per connection, frames read and written by hand.

    peer = EchoPeer(); peer.url  ->  the API base for VX_API_URL
"""
import base64
import hashlib
import json
import socket
import struct
import threading

HOST = {"id": 1, "display_name": "web", "address": "10.20.0.11", "port": 22, "login_user": "dev",
        "tags": [], "last_seen_at": None, "has_bmc": False, "bmc_role": "", "class": "",
        "login_domain": "", "credential_mode": "", "clipboard_enabled": False,
        "sound_enabled": False, "microphone_enabled": False, "camera_enabled": False}
TICKET = {"sessionId": "s1", "expiresAt": "2099-01-01T00:00:00Z", "address": "10.20.0.11",
          "loginUser": "dev", "wsUrl": "/tunnel/host/s1"}
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_frame(payload: bytes, opcode: int = 1, mask: bytes = b"") -> bytes:
    """One unfragmented frame; masked when a key is given (a client's frames)."""
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, bit | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, bit | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, bit | 127, n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + payload


def read_frame(f) -> tuple[int, bytes]:
    """(opcode, unmasked payload) of the next frame from a buffered reader."""
    b0, b1 = f.read(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", f.read(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", f.read(8))[0]
    key = f.read(4) if b1 & 0x80 else b""
    data = f.read(n)
    if key:
        data = bytes(b ^ key[i % 4] for i, b in enumerate(data))
    return b0 & 0x0F, data


class EchoPeer:
    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            conn, _ = self.listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        f = conn.makefile("rb", buffering=65536)
        try:
            while True:
                line = f.readline()
                if not line:
                    return
                method, path, _ = line.decode().split(" ", 2)
                headers = {}
                while (h := f.readline()) not in (b"\r\n", b""):
                    k, v = h.decode().split(":", 1)
                    headers[k.strip().lower()] = v.strip()
                f.read(int(headers.get("content-length", 0)))
                if headers.get("upgrade", "").lower() == "websocket":
                    self._session(conn, f, headers["sec-websocket-key"])
                    return
                if method == "GET" and path.startswith("/api/vx/hosts"):
                    body = {"success": True, "data": [HOST]}
                elif method == "POST" and path.startswith("/api/vx/hosts/1/sessions"):
                    body = {"success": True, "data": TICKET}
                else:
                    body = {"success": False, "message": "not here", "code": "not_found"}
                data = json.dumps(body).encode()
                status = "200 OK" if body["success"] else "404 Not Found"
                conn.sendall(f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n"
                             f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    def _session(self, conn, f, key):
        accept = base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        conn.sendall(ws_frame(b'{"type":"hello","graceMs":0,"proto":1}'))
        off = 0
        while True:
            op, data = read_frame(f)
            if op == 8:  # close: answer it and end
                conn.sendall(ws_frame(data[:2], 8))
                return
            if op == 9:  # ping
                conn.sendall(ws_frame(data, 10))
                continue
            if op != 1:
                continue
            msg = json.loads(data)
            if msg.get("type") != "stdin":
                continue
            out = base64.b64decode(msg["data"])
            conn.sendall(ws_frame(json.dumps({"type": "stdout", "data": msg["data"], "off": off},
                                             separators=(",", ":")).encode()))
            off += len(out)
