"""Self-tests of the dev service's remote hosts: the host list, session tickets, and
the terminal session endpoint driven directly over its WebSocket."""

import asyncio
import os
import random
import time

import aiohttp
import pytest

from devsvc import DevService
from hostsvc import FrameClient, HostControl

HOST_KEYS = ["id", "display_name", "address", "port", "login_user", "tags", "last_seen_at",
             "has_bmc", "bmc_role", "class", "login_domain", "credential_mode",
             "clipboard_enabled", "sound_enabled", "microphone_enabled", "camera_enabled"]


@pytest.fixture(scope="module")
def svc():
    s = DevService.start()
    yield s
    s.stop()


@pytest.fixture
def hosts(svc):
    svc.reset()
    return HostControl(svc)


@pytest.fixture
def token(svc, hosts):
    return svc.issue_token(sub="alice")


def ticket(svc, token, host_id=1, cols=80, rows=24, what="sessions"):
    return svc.api("POST", f"/api/vx/hosts/{host_id}/{what}", token=token,
                   body={"cols": cols, "rows": rows})


def open_ticket(svc, token, **kw) -> dict:
    status, body = ticket(svc, token, **kw)
    assert status == 200 and body["success"] is True, body
    return body["data"]


def run(coro_fn):
    async def main():
        async with aiohttp.ClientSession() as http:
            return await coro_fn(http)
    return asyncio.run(main())


def contiguous(client: FrameClient, start: int = 0) -> bool:
    pos = start
    for off, n in client.offsets:
        if off != pos:
            return False
        pos += n
    return True


def test_host_list_and_tickets(svc, hosts, token):
    status, body = svc.api("GET", "/api/vx/hosts", token=token)
    assert status == 200 and body["success"] is True
    listed = body["data"]
    assert [h["display_name"] for h in listed] == ["web", "web2", "bmc-1", "win-1"]
    assert all(list(h) == HOST_KEYS for h in listed)
    assert svc.api("GET", "/api/vx/hosts")[0] == 401

    t = open_ticket(svc, token, host_id=1, cols=132, rows=43)
    assert list(t) == ["sessionId", "expiresAt", "address", "loginUser", "wsUrl"]
    assert t["wsUrl"] == "/tunnel/host/" + t["sessionId"]
    assert (t["address"], t["loginUser"]) == ("10.20.0.11", "dev")
    rec = hosts.session(t["sessionId"])
    assert rec["requested"] == {"cols": 132, "rows": 43} and rec["size"] == {"cols": 132, "rows": 43}
    assert rec["kind"] == "terminal" and rec["host"] == "web"
    assert open_ticket(svc, token, host_id=3, what="console")["loginUser"] == "root"

    for host_id, what, status, code in [(99, "sessions", 404, "not_found"),
                                        ("x", "sessions", 404, "not_found"),
                                        (1, "console", 403, "forbidden")]:
        got, body = ticket(svc, token, host_id=host_id, what=what)
        assert (got, body["success"], body["code"]) == (status, False, code)
        assert body["message"]

    hosts.configure(reauth=True, reauth_message="sign in again")
    assert ticket(svc, token) == (403, {"success": False, "message": "sign in again",
                                        "code": "reauth_required"})
    hosts.set_hosts([{"id": 7, "display_name": "only"}])
    assert svc.api("GET", "/api/vx/hosts", token=token)[1]["data"] == [{"id": 7, "display_name": "only"}]


def test_terminal_echo_offsets_resize_and_output_record(svc, hosts, token):
    t = open_ticket(svc, token, cols=100, rows=30)

    async def go(http):
        c = await FrameClient.dial(http, svc, t["wsUrl"], token)
        assert await c.frame() == {"type": "hello", "graceMs": 30000, "proto": 1}
        await c.until(b"$ ")
        await c.type("echo hel''lo\n")
        await c.until(b"hello\r\n$ ")
        await c.type("stty size\n")
        await c.until(b"30 100\r\n$ ")
        await c.send(type="resize", cols=120, rows=40)
        await c.type("stty size\n")
        await c.until(b"40 120\r\n$ ")
        await c.send(type="nonsense")
        await c.type("exit 3\n")
        while (f := await c.frame()) is not None:
            last = f
        assert last == {"type": "exit", "code": 3} and c.close_code == 1000
        return c

    c = run(go)
    assert contiguous(c)
    assert bytes(c.data) == hosts.output(t["sessionId"])
    assert b"echo hel''lo\r\n" in c.data  # the terminal's echo is part of the stream
    rec = hosts.session(t["sessionId"])
    assert rec["state"] == "ended" and rec["exit_code"] == 3
    assert rec["resizes"] == [[120, 40]] and rec["ignored_frames"] == 1


@pytest.mark.parametrize("command,code", [("exit 130", 130), ("kill -9 $$", 137), ("exit", 0)])
def test_exit_codes(svc, hosts, token, command, code):
    t = open_ticket(svc, token)

    async def go(http):
        c = await FrameClient.dial(http, svc, t["wsUrl"], token)
        await c.until(b"$ ")
        await c.type(command + "\n")
        frames = []
        while (f := await c.frame()) is not None:
            frames.append(f)
        return frames[-1], c.close_code

    assert run(go) == ({"type": "exit", "code": code}, 1000)


def test_resume_replays_and_attach_elsewhere(svc, hosts, token):
    t = open_ticket(svc, token)

    async def go(http):
        c = await FrameClient.dial(http, svc, t["wsUrl"], token)
        await c.frame()
        await c.until(b"$ ")
        held = len(c.data)
        assert hosts.cut()
        assert await c.frame() is None  # dropped, no close frame
        hosts.type("echo while-away\n")
        hosts.wait_output(b"while-away\r\n$ ")
        # Resume from an earlier offset: the bytes from there on are replayed.
        back = held - 2
        r = await FrameClient.dial(http, svc, t["wsUrl"], token, f"resume=1&from={back}")
        assert await r.frame() == {"type": "hello", "graceMs": 30000, "proto": 1}
        await r.until(b"while-away\r\n$ ")
        assert r.offsets[0][0] == back and contiguous(r, back)
        assert bytes(r.data) == hosts.output()[back:]
        # A second attach takes the session over; the first is closed with 4409.
        o = await FrameClient.dial(http, svc, t["wsUrl"], token)
        assert (await o.frame())["type"] == "hello"
        while await r.frame() is not None:
            pass
        assert r.close_code == 4409
        await o.type("echo still-here\n")
        await o.until(b"still-here\r\n$ ")
        await o.ws.close()

    run(go)
    rec = hosts.session()
    assert rec["attaches"] == 3 and rec["cuts"] == 1
    assert [(x["from"], x["reset"]) for x in rec["resumes"]] == [(rec["resumes"][0]["from"], False)]


def test_cuts_while_output_streams_lose_and_repeat_nothing(svc, hosts, token):
    t = open_ticket(svc, token)
    rnd = random.Random(7)

    async def go(http):
        c = await FrameClient.dial(http, svc, t["wsUrl"], token)
        await c.frame()
        await c.until(b"$ ")
        await c.type("seq 1 100000; echo DONE\n")
        data, cuts = bytearray(), 0
        while True:
            for _ in range(rnd.randint(1, 12)):
                if await c.frame() is None or b"DONE\r\n$ " in c.data:
                    break
            if b"DONE\r\n$ " in c.data:
                await c.ws.close()
            else:
                await asyncio.get_running_loop().run_in_executor(None, hosts.cut)
                cuts += 1
            while await c.frame() is not None:  # what was already on its way
                pass
            assert contiguous(c, len(data))
            data += c.data
            if b"DONE\r\n$ " in data:
                return data, cuts
            c = await FrameClient.dial(http, svc, t["wsUrl"], token, f"resume=1&from={len(data)}")
            assert (await c.frame())["type"] == "hello"

    data, cuts = run(go)
    assert cuts >= 1 and bytes(data) == hosts.output()


def test_reset_when_the_gap_was_not_kept(svc, hosts, token):
    t = open_ticket(svc, token)
    hosts.set_session(buffer=256)

    async def go(http):
        c = await FrameClient.dial(http, svc, t["wsUrl"], token)
        await c.frame()
        await c.until(b"$ ")
        held = len(c.data)
        hosts.cut()
        hosts.type("seq 1 500\n")
        out = hosts.wait_output(b"500\r\n$ ")
        r = await FrameClient.dial(http, svc, t["wsUrl"], token, f"resume=1&from={held}")
        assert [await r.frame(), await r.frame()] == [
            {"type": "hello", "graceMs": 30000, "proto": 1}, {"type": "reset"}]
        await r.until(b"500\r\n$ ")
        start = r.offsets[0][0]
        assert start == len(out) - 256 and contiguous(r, start)
        assert bytes(r.data) == out[start:]
        await r.ws.close()

    run(go)
    assert hosts.session()["resumes"][0]["reset"] is True


@pytest.mark.parametrize("action,body,frame,code", [
    ("error", {"reason": "idle", "message": "bye", "code": 4404},
     {"type": "error", "reason": "idle", "message": "bye"}, 4404),
    ("error", {"reason": "something_new"}, {"type": "error", "reason": "something_new"}, 1000),
    ("close", {"code": 4403}, None, 4403),
    ("close", {"code": 4409}, None, 4409),
])
def test_endings_from_control(svc, hosts, token, action, body, frame, code):
    t = open_ticket(svc, token)

    async def go(http):
        c = await FrameClient.dial(http, svc, t["wsUrl"], token)
        await c.frame()
        await c.until(b"$ ")
        if action == "error":
            hosts.error(**body)
        else:
            hosts.close(body["code"])
        frames = []
        while (f := await c.frame()) is not None:
            frames.append(f)
        return frames, c.close_code

    frames, close_code = run(go)
    assert frames == ([frame] if frame else [])
    if code is not None:
        assert close_code == code
    assert hosts.session()["state"] == "ended"


def test_grace_end_and_pause(svc, hosts, token):
    t = open_ticket(svc, token)
    hosts.configure(pause=30)
    ws_url = svc.url.replace("http://", "ws://") + t["wsUrl"]

    async def go(http):
        with pytest.raises(aiohttp.WSServerHandshakeError) as exc:
            await http.ws_connect(ws_url, headers={"Authorization": f"Bearer {token}"})
        assert exc.value.status == 503
        hosts.configure(pause=0, attach_error={"message": "not yet", "code": 4403})
        c = await FrameClient.dial(http, svc, t["wsUrl"], token)
        assert await c.frame() == {"type": "error", "message": "not yet"}
        assert await c.frame() is None and c.close_code == 4403
        hosts.configure(attach_error=None)
        c = await FrameClient.dial(http, svc, t["wsUrl"], token)
        await c.frame()
        await c.until(b"$ ")
        await c.type("sleep 60 &\n")
        await c.until(b"$ ")
        hosts.set_session(graceMs=100)
        pid = hosts.session()["pid"]
        assert len(alive_in_session(pid)) == 2
        hosts.cut()
        hosts.wait(lambda r: r["state"] == "ended")
        r = await FrameClient.dial(http, svc, t["wsUrl"], token, "resume=1&from=0")
        assert await r.frame() is None and r.close_code == 4404
        return pid

    pid = run(go)
    deadline = time.monotonic() + 10  # SIGKILL has been sent; wait for it to land
    while alive_in_session(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert alive_in_session(pid) == []


def alive_in_session(sid: int) -> list[int]:
    """Processes of that session that have not ended (zombies left out)."""
    found = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/stat") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(name))
    return found
