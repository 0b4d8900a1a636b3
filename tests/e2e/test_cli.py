"""The entry: help screen, per-command help, version, unknown commands, dispatch."""
import re

import pytest


def test_no_arguments_prints_help_on_stderr(vx):
    r = vx.run()
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("vx - Orvanta workspace CLI\n\nUsage:\n")


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["help"]])
def test_help_screen_on_stdout(vx, args):
    r = vx.run(*args)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith("vx - Orvanta workspace CLI\n")
    assert r.stdout.endswith("Set to anything to stop the daily check for a newer vx.\n")


@pytest.mark.parametrize("args,want", [
    (["ls", "-h"], "Usage:\n  vx ls [-o json|yaml|name]    List your workspaces.\n"),
    (["start", "ws", "--wait", "--help"], "Usage:\n  vx start <workspace> [--wait] [--timeout 15m]\n"
     "                               Start a stopped workspace; --wait returns once it is up.\n"),
    (["ssh", "-h"], "Usage:\n  vx ssh <workspace> [args]    Connect over SSH (sets up a key automatically).\n"),
    (["version", "-h"], "Usage:\n  vx version                   Print this vx's version.\n"),
    (["help", "sessions"], "Usage:\n  vx sessions [-o json|yaml|name]\n"
     "                               List the devices signed in to the CLI.\n"
     "  vx sessions revoke <id>      Sign one device out.\n"),
])
def test_command_help(vx, args, want):
    r = vx.run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, want, "")


def test_help_for_unknown_words_prints_whole_screen(vx):
    for args in (["help", "list"], ["help", "nothing"], ["bogus", "-h"]):
        r = vx.run(*args)
        assert r.returncode == 0
        assert r.stdout.startswith("vx - Orvanta workspace CLI\n"), args


def test_version_line(vx):
    for args in (["version"], ["--version"], ["version", "extra"]):
        r = vx.run(*args)
        assert r.returncode == 0
        assert re.fullmatch(r"vx 1\.0\.1 \((linux|windows|darwin)/(amd64|arm64)\)\n", r.stdout), r.stdout


def test_unknown_command(vx):
    r = vx.run("bogus")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith('vx: unknown command "bogus"\nvx - Orvanta workspace CLI\n')
    r = vx.run("b\tx")
    assert r.stderr.startswith('vx: unknown command "b\\tx"\n')


def test_double_dash_stops_help_scan(vx):
    # cmdLs receives "--" and "-h" and rejects them as leftovers.
    vx.login()
    r = vx.run("ls", "--", "-h")
    assert r.returncode == 1
    assert r.stderr == "vx: usage: vx ls [-o json|yaml|name]\n"
