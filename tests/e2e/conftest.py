"""Fixtures for the end-to-end tests: the built vx binary, the local dev service,
and a private home and configuration directory per test."""
import os
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
from devsvc import DevService  # noqa: E402

REPO_ROOT = Path(__file__).resolve().parents[2]
VX_BIN = Path(os.environ.get("VX_BIN", REPO_ROOT / "build" / "vx"))


@pytest.fixture(scope="session")
def vx_bin() -> Path:
    if not VX_BIN.exists():
        pytest.exit(f"{VX_BIN} is missing: build first (scripts/test.sh does)", returncode=2)
    return VX_BIN


@pytest.fixture(scope="session")
def devservice():
    svc = DevService.start()
    yield svc
    svc.stop()


@pytest.fixture
def service(devservice):
    """The dev service, reset to a blank state for this test."""
    devservice.reset()
    return devservice


@dataclass
class VX:
    """Runs the built vx with a private HOME and config directory."""
    bin: Path
    home: Path
    service: DevService
    env: dict = field(default_factory=dict)

    @property
    def config_dir(self) -> Path:
        return self.home / ".config" / "vx"

    def base_env(self) -> dict:
        env = self.service.client_env()
        env["HOME"] = str(self.home)
        env.pop("VX_CONFIG_DIR", None)
        for k in ("VX_SERVICE_TOKEN", "SSH_CONNECTION", "SSH_TTY", "NO_PROXY", "no_proxy",
                  "VX_EXPIRY_WARN_HOURS", "VX_CLIENT_ID", "VX_CLIENT_SECRET"):
            env.pop(k, None)
        env.update(self.env)
        return env

    def run(self, *args, env=None, input=None, timeout=60, unset=()):
        full = self.base_env()
        if env:
            full.update(env)
        for k in unset:
            full.pop(k, None)
        return subprocess.run([str(self.bin), *map(str, args)], env=full, input=input,
                              capture_output=True, text=True, timeout=timeout,
                              stdin=None if input is not None else subprocess.DEVNULL)

    def login(self, **claims) -> str:
        """Stores a fresh token from the dev service in the token file. It lives a
        month unless told otherwise, so no expiry warning appears."""
        claims.setdefault("exp_in", 30 * 86400)
        token = self.service.issue_token(**claims)
        self.config_dir.mkdir(parents=True, exist_ok=True, mode=0o700)
        (self.config_dir / "token").write_text(token)
        return token


@pytest.fixture
def vx(vx_bin, service, tmp_path) -> VX:
    home = tmp_path / "home"
    home.mkdir()
    return VX(bin=vx_bin, home=home, service=service)
