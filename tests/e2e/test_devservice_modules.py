"""The dev service's own modules: they import one another without cycles, and each
imports on its own."""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[2] / "devservice"


def _imports_of(path: Path) -> set[str]:
    """The package's modules that one module imports anywhere: at the top, inside
    functions or under TYPE_CHECKING, since a cycle through any of them shows as soon
    as the import order changes."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.ImportFrom):
            if node.level == 1 and node.module:
                found.add(node.module.split(".")[0])
            elif node.level == 1:
                found.update(a.name for a in node.names)
            elif node.module and node.module.split(".")[0] == "devservice":
                rest = node.module.split(".")[1:]
                found.update(rest[:1] or [a.name for a in node.names])
        elif isinstance(node, ast.Import):
            found.update(a.name.split(".")[1] for a in node.names
                         if a.name.startswith("devservice."))
    return found


def test_modules_import_without_cycles():
    modules = {p.stem: p for p in PACKAGE.glob("*.py")}
    graph = {m: sorted(_imports_of(p) & modules.keys()) for m, p in modules.items()}
    assert graph["app"] and graph["__main__"], graph  # the walk does see imports

    done: set[str] = set()

    def visit(m: str, path: list[str]) -> None:
        if m in path:
            pytest.fail("import cycle: " + " -> ".join(path[path.index(m):] + [m]))
        if m not in done:
            for n in graph[m]:
                visit(n, path + [m])
            done.add(m)

    for m in sorted(graph):
        visit(m, [])


def test_each_module_imports_on_its_own():
    """Each module in a fresh interpreter, so none relies on another having been
    imported first."""
    modules = sorted(p.stem for p in PACKAGE.glob("*.py") if p.stem != "__main__")
    procs = {m: subprocess.Popen([sys.executable, "-c", f"import devservice.{m}"], cwd=PACKAGE.parent,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
             for m in modules}
    for m, proc in procs.items():
        err = proc.communicate()[1]
        assert proc.returncode == 0, f"devservice.{m}: {err}"
