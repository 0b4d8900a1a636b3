"""Runs vx on a pseudo-terminal, as a user's shell would: standard input and
output on the terminal (which is also vx's controlling terminal), standard error
on a pipe so that vx's own lines can be read apart from the session's output."""

from __future__ import annotations

import fcntl
import os
import pty
import struct
import subprocess
import termios
import threading
import time


def set_size(fd: int, rows: int, cols: int) -> None:
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


class PtyVX:
    def __init__(self, argv: list[str], env: dict, rows: int = 24, cols: int = 80,
                 stdout: int | None = None, nonblocking: bool = False):
        """stdout: a descriptor for vx's standard output instead of the terminal.
        nonblocking: the terminal's file description is left O_NONBLOCK, as some
        programs leave it."""
        self.master, self.slave = pty.openpty()
        set_size(self.slave, rows, cols)
        self.mode_before = termios.tcgetattr(self.slave)
        slave = self.slave
        if nonblocking:
            os.set_blocking(slave, False)

        def become_terminal_owner():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv, env=env, stdin=slave,
                                     stdout=slave if stdout is None else stdout,
                                     stderr=subprocess.PIPE, preexec_fn=become_terminal_owner,
                                     close_fds=True)
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Condition()
        self._threads = [threading.Thread(target=self._pump_out, daemon=True),
                         threading.Thread(target=self._pump_err, daemon=True)]
        for t in self._threads:
            t.start()

    def _pump_out(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                data = b""
            with self._lock:
                if not data:
                    self._out_done = True
                    self._lock.notify_all()
                    return
                self._out += data
                self._lock.notify_all()

    def _pump_err(self):
        while True:
            data = self.proc.stderr.read1(65536)
            with self._lock:
                if not data:
                    return
                self._err += data
                self._lock.notify_all()

    @property
    def out(self) -> bytes:
        with self._lock:
            return bytes(self._out)

    @property
    def err(self) -> str:
        with self._lock:
            return self._err.decode("utf-8", "replace")

    def count(self, needle: bytes) -> int:
        with self._lock:
            return self._out.count(needle)

    def type(self, text: str | bytes) -> None:
        os.write(self.master, text.encode() if isinstance(text, str) else text)

    def resize(self, rows: int, cols: int) -> None:
        set_size(self.master, rows, cols)

    def _wait(self, pred, what: str, timeout: float):
        deadline = time.monotonic() + timeout
        with self._lock:
            while not pred():
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not pred():
                    if self.proc.poll() is not None:
                        # the process ended: give the readers a moment to drain
                        self._lock.wait(0.2)
                        if pred():
                            return
                    raise AssertionError(f"{what} never came; output {bytes(self._out[-400:])!r}, "
                                         f"stderr {self._err.decode('utf-8', 'replace')!r}")
                self._lock.wait(min(left, 0.1))

    def expect(self, needle: bytes, timeout: float = 20, count: int = 1) -> None:
        self._wait(lambda: self._out.count(needle) >= count, repr(needle), timeout)

    def expect_err(self, needle: str, timeout: float = 20) -> None:
        self._wait(lambda: needle in self._err.decode("utf-8", "replace"), repr(needle), timeout)

    def finish(self, timeout: float = 30) -> int:
        """Waits for vx to end; its exit status. The terminal's mode must be as it
        was before vx started."""
        code = self.proc.wait(timeout)
        self.mode_after = termios.tcgetattr(self.slave)
        # With the last slave descriptor closed, the master reads what is left
        # and then fails: everything vx wrote has been collected.
        os.close(self.slave)
        self.slave = -1
        for t in self._threads:
            t.join(10)
        return code

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.master, self.slave):
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
