"""vx ssh-proxy against a WebSocket server that ends the tunnel (a close frame, a
protocol violation or a dropped connection), mostly keeping the TCP connection open:
the bridge still ends, and says why when the tunnel did not end cleanly."""
import base64
import hashlib
import socket
import struct
import subprocess
import threading

import pytest

from sshfix import LONG_TOKEN, stop

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
HANG = 20  # seconds; a bridge that is working ends long before


def frame(opcode: int, payload: bytes = b"", fin: bool = True, masked: bool = False) -> bytes:
    head = bytes([(0x80 if fin else 0) | opcode])
    mask_bit = 0x80 if masked else 0
    n = len(payload)
    if n < 126:
        head += bytes([mask_bit | n])
    else:
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    if masked:
        key = b"\x11\x22\x33\x44"
        head += key
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return head + payload


def close_frame(code: int, reason: bytes = b"") -> bytes:
    return frame(8, struct.pack(">H", code) + reason)


def first_close_code(data: bytes) -> int | None:
    """The code of the first close frame among the client's (masked) frames."""
    while len(data) >= 2:
        opcode, n = data[0] & 0x0F, data[1] & 0x7F
        at = 2
        if n == 126:
            n, at = struct.unpack(">H", data[2:4])[0], 4
        elif n == 127:
            n, at = struct.unpack(">Q", data[2:10])[0], 10
        key, payload = data[at:at + 4], data[at + 4:at + 4 + n]
        if opcode == 8:
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
        data = data[at + 4 + n:]
    return None


class ScriptedServer:
    """Accepts one WebSocket upgrade by hand, sends `script`, then holds the
    connection open and keeps whatever the client sends, until stopped."""

    def __init__(self, script: bytes, drop: bool = False):
        self.script = script
        self.drop = drop  # end the TCP connection right after the script
        self.received = b""
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            self.conn, _ = self.listener.accept()
        except OSError:
            return
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = self.conn.recv(4096)
            if not chunk:
                return
            request += chunk
        key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
        self.conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        self.conn.sendall(self.script)
        if self.drop:
            self.conn.shutdown(socket.SHUT_RDWR)
            return
        while chunk := self.conn.recv(65536):
            self.received += chunk

    def stop(self):
        self.listener.close()
        if self.conn is not None:
            self.conn.close()
        self.thread.join(5)


LOST = "vx: the tunnel was lost: "


@pytest.mark.parametrize("ending,drop,answer,status,err", [
    pytest.param(close_frame(1000), False, 1000, 0, "", id="close-1000"),
    pytest.param(close_frame(1001), False, 1001, 0, "", id="close-1001"),
    # The workspace side could not reach its target: ssh alone would only say
    # "connection closed"; the reason is cleaned of its escape sequence.
    pytest.param(close_frame(1011, b"dial\x1b[2J target"), False, 1011, 1,
                 "vx: the tunnel was closed: dial[2J target (1011)\n", id="close-1011"),
    pytest.param(close_frame(4409), False, 4409, 1, "vx: the tunnel was closed:  (4409)\n",
                 id="close-4409-no-reason"),
    pytest.param(close_frame(1005), False, 1002, 1, LOST, id="close-code-not-for-the-wire"),
    pytest.param(frame(9, b"p", fin=False), False, 1002, 1, LOST, id="fragmented-ping"),
    pytest.param(frame(2, b"x", masked=True), False, 1002, 1, LOST, id="masked-server-frame"),
    pytest.param(b"", True, None, 1, LOST, id="connection-dropped"),
    # A close before any data is no text message.
    pytest.param(b"", False, 1011, 1, "vx: the tunnel was closed: dial target (1011)\n",
                 id="close-before-any-data"),
])
def test_ssh_proxy_ends_when_the_server_ends_the_tunnel(vx, ending, drop, answer, status, err):
    vx.login(exp_in=LONG_TOKEN)
    # No ending: the server closes before sending anything.
    hello = b"hello\n" if ending or drop else b""
    script = frame(2, hello) + ending if hello else close_frame(1011, b"dial target")
    server = ScriptedServer(script, drop=drop)
    # Standard input stays open, as ssh keeps it: only the tunnel's end can end the bridge.
    bridge = subprocess.Popen([str(vx.bin), "ssh-proxy", f"ws://127.0.0.1:{server.port}/tunnel/ssh/w"],
                              env=vx.base_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        bridge.wait(HANG)
        out, got_err = bridge.stdout.read(), bridge.stderr.read().decode()
    finally:
        stop(bridge)
        server.stop()
        for pipe in (bridge.stdin, bridge.stdout, bridge.stderr):
            pipe.close()
    assert (bridge.returncode, out) == (status, hello)
    if err == LOST:
        assert got_err.startswith(LOST) and got_err.endswith("\n") and got_err.count("\n") == 1, got_err
    else:
        assert got_err == err
    if answer is not None:
        # The close was answered before vx let go of the connection.
        assert first_close_code(server.received) == answer
