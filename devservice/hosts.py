"""Shared remote hosts: the host list, session tickets and terminal sessions."""

from __future__ import annotations

from aiohttp import web


def register(app: web.Application) -> None:
    """Adds this module's routes (service and /_control/) to the application."""


def reset(app: web.Application) -> None:
    """Back to the start state (the control API's reset)."""
