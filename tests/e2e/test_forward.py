"""vx forward: argument grammar, its one line, and the WebSocket server's
answers to odd requests, seen by a small aiohttp client."""
import asyncio
import os
import shutil
import socket
import subprocess
import threading

import aiohttp
import pytest

from sshfix import free_port, stop, wait_port


def run_forward(vx_bin, *args):
    return subprocess.Popen([str(vx_bin), "forward", *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.fixture
def target():
    """A loopback TCP server that counts connections and echoes what it reads."""
    srv = socket.create_server(("127.0.0.1", 0))
    accepted = []

    def serve():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            accepted.append(conn)
            threading.Thread(target=echo, args=(conn,), daemon=True).start()

    def echo(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    threading.Thread(target=serve, daemon=True).start()
    yield srv.getsockname()[1], accepted
    srv.close()


@pytest.fixture
def forward(vx_bin, target):
    port = free_port()
    proc = run_forward(vx_bin, "--listen", f"127.0.0.1:{port}", "-t", f"127.0.0.1:{target[0]}")
    wait_port(port, proc, "vx forward")
    yield port
    stop(proc)


@pytest.mark.parametrize("args,message", [
    (["--listen"], "vx: forward: --listen requires a value\n"),
    (["-l", "127.0.0.1:1", "-t"], "vx: forward: -t requires a value\n"),
    (["--bogus"], 'vx: forward: unknown arg "--bogus"\n'),
    (["-l", "127.0.0.1:1", "extra"], 'vx: forward: unknown arg "extra"\n'),
])
def test_argument_errors(vx_bin, args, message):
    r = subprocess.run([str(vx_bin), "forward", *args], capture_output=True, text=True, timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message)


def test_listen_failure_after_the_line(vx_bin):
    with socket.create_server(("127.0.0.1", 0)) as busy:
        addr = "127.0.0.1:%d" % busy.getsockname()[1]
        r = subprocess.run([str(vx_bin), "forward", "-l", addr], capture_output=True, text=True,
                           timeout=10)
    lines = r.stderr.splitlines()
    assert r.returncode == 1
    assert lines[0] == f"vx forward: ws {addr} -> tcp 127.0.0.1:2222"
    assert lines[1].startswith("vx: forward: ") and len(lines) == 2


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                    reason="needs a private network namespace (root and unshare)")
def test_default_addresses(vx_bin):
    # The defaults listen on all interfaces; a private network namespace keeps
    # that off the machine's real interfaces.
    proc = subprocess.Popen(["unshare", "-n", str(vx_bin), "forward"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stderr.readline() == "vx forward: ws 0.0.0.0:7683 -> tcp 127.0.0.1:2222\n"
    finally:
        stop(proc)


async def ws_echo(url, **kw):
    """Connects, sends b"ping-bytes", returns (echoed bytes, close code, close reason)."""
    async with aiohttp.ClientSession() as s:
        async with s.ws_connect(url, **kw) as ws:
            await ws.send_bytes(b"ping-bytes")
            got = b""
            while True:
                msg = await ws.receive(timeout=15)
                if msg.type == aiohttp.WSMsgType.BINARY:
                    got += msg.data
                    if got == b"ping-bytes":
                        await ws.close()
                        return got, ws.close_code, ""
                else:
                    return got, ws.close_code, msg.extra or ""


def test_relays_any_path_and_same_origin(forward, target):
    for path, headers in (("/", {}), ("/any/path?x=1", {"Origin": f"http://127.0.0.1:{forward}"})):
        got, code, _ = asyncio.run(ws_echo(f"ws://127.0.0.1:{forward}{path}", headers=headers))
        assert (got, code) == (b"ping-bytes", 1000)
    assert len(target[1]) == 2


def test_cross_origin_refused(forward, target):
    with pytest.raises(aiohttp.WSServerHandshakeError) as e:
        asyncio.run(ws_echo(f"ws://127.0.0.1:{forward}/", headers={"Origin": "http://evil.example"}))
    assert e.value.status == 403
    assert target[1] == []


def test_plain_http_request_gets_an_error(forward, target):
    async def get():
        async with aiohttp.ClientSession() as s:
            async with s.get(f"http://127.0.0.1:{forward}/") as r:
                return r.status
    assert asyncio.run(get()) >= 400
    assert target[1] == []


def test_target_down_closes_with_dial_target(vx_bin):
    port, dead = free_port(), free_port()
    proc = run_forward(vx_bin, "-l", f"127.0.0.1:{port}", "-t", f"127.0.0.1:{dead}")
    try:
        wait_port(port, proc, "vx forward")

        async def run():
            async with aiohttp.ClientSession() as s:
                async with s.ws_connect(f"ws://127.0.0.1:{port}/") as ws:
                    msg = await ws.receive(timeout=15)
                    return msg.type, ws.close_code, msg.extra
        kind, code, reason = asyncio.run(run())
        assert (kind, code, reason) == (aiohttp.WSMsgType.CLOSE, 1011, "dial target")
    finally:
        stop(proc)


def test_target_end_reaches_client_as_normal_close(vx_bin):
    """The target says something and closes: the client gets the bytes, then 1000."""
    srv = socket.create_server(("127.0.0.1", 0))

    def greet():
        conn, _ = srv.accept()
        with conn:
            conn.sendall(b"bye")

    threading.Thread(target=greet, daemon=True).start()
    port = free_port()
    proc = run_forward(vx_bin, "-l", f"127.0.0.1:{port}", "-t", "127.0.0.1:%d" % srv.getsockname()[1])
    try:
        wait_port(port, proc, "vx forward")

        async def run():
            got = b""
            async with aiohttp.ClientSession() as s:
                async with s.ws_connect(f"ws://127.0.0.1:{port}/") as ws:
                    while True:
                        msg = await ws.receive(timeout=15)
                        if msg.type != aiohttp.WSMsgType.BINARY:
                            return got, msg.type, ws.close_code
                        got += msg.data
        assert asyncio.run(run()) == (b"bye", aiohttp.WSMsgType.CLOSE, 1000)
    finally:
        stop(proc)
        srv.close()
