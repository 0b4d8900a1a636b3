"""A hostile HTTP server for the end-to-end tests: a raw loopback socket that
answers each request with scripted bytes, so a test can send what no honest
service would (endless bodies, absurd nesting, broken UTF-8, odd redirects).

    with Hostile(lambda req: ok_json('{"data": []}')) as h:
        vx.run("ls", env={"VX_API_URL": h.url})
        h.requests  # what vx sent: [(request line, {lower-case header: value})]

A script returns the whole answer as bytes, or an iterable of byte pieces that
is written piece by piece until the client goes away.
"""
from __future__ import annotations

import socket
import threading
from typing import Callable, Iterable


def ok_json(body: str | bytes, status: int = 200) -> bytes:
    data = body.encode() if isinstance(body, str) else body
    return (f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n").encode() + data


def redirect(location: str, status: int = 302) -> bytes:
    return (f"HTTP/1.1 {status} X\r\nLocation: {location}\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n").encode()


def endless_chunks(piece: bytes = b"[" * 65536) -> Iterable[bytes]:
    yield b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    chunk = b"%x\r\n%s\r\n" % (len(piece), piece)
    while True:
        yield chunk


class Hostile:
    def __init__(self, script: Callable[[tuple[str, dict]], bytes | Iterable[bytes]]):
        self.script = script
        self.requests: list[tuple[str, dict]] = []
        self._sock = socket.create_server(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._conns: list[socket.socket] = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def __enter__(self) -> "Hostile":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self._sock.close()
        with self._lock:
            for c in self._conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                piece = conn.recv(65536)
                if not piece:
                    return
                data += piece
            head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            headers = {}
            for line in head[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            request = (head[0], headers)
            with self._lock:
                self.requests.append(request)
            answer = self.script(request)
            if isinstance(answer, bytes):
                conn.sendall(answer)
            else:
                for piece in answer:
                    conn.sendall(piece)
        except OSError:
            pass
        finally:
            conn.close()
