"""Runs `vx host <name>` on a pseudo-terminal of its own, as a user's terminal
would, types each given line into the remote shell once its prompt shows, then
`exit`, and prints what the terminal showed. Exits with vx's status.

    host-demo.py build/vx web "uname -s" "echo hello"
"""
import os
import pty
import sys
import time


def main() -> int:
    vx, host, lines = sys.argv[1], sys.argv[2], sys.argv[3:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(vx, [vx, "host", host])
    seen = bytearray()

    def read_until(needle: bytes, count: int, limit: float = 20) -> None:
        deadline = time.monotonic() + limit
        while seen.count(needle) < count and time.monotonic() < deadline:
            try:
                data = os.read(fd, 65536)
            except OSError:
                return
            if not data:
                return
            seen.extend(data)

    prompts = 1
    read_until(b"$ ", prompts)
    for line in lines + ["exit"]:
        os.write(fd, line.encode() + b"\r")
        prompts += 1
        if line != "exit":
            read_until(b"$ ", prompts)
    read_until(b"\0", 1)  # to the end
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(seen.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", ""))
    sys.stdout.write("\n")
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
