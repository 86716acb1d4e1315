"""Fixtures of the report module's tests: a throw-away project root made of
links to the staged build (so `.env` and the folders are the test's own), and
a fresh interpreter per load."""
import glob
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
STAGE = os.path.join(ROOT, "build", "py")
HOST = os.path.join(ROOT, "host")

# The loopback service stand-ins import one another by name.
if os.path.join(HOST, "services") not in sys.path:
    sys.path.insert(0, os.path.join(HOST, "services"))


def make_project_root(base):
    """base/root with services/report/plancraft and plugins/rag/docmill linked to the build."""
    root = os.path.join(str(base), "root")
    pkg = os.path.join(root, "services", "report", "plancraft")
    os.makedirs(pkg)
    staged = os.path.join(STAGE, "services", "report", "plancraft")
    for path in glob.glob(os.path.join(staged, "*")):
        if path.endswith((".py", ".so")):
            os.symlink(path, os.path.join(pkg, os.path.basename(path)))
    os.symlink(os.path.join(ROOT, "services", "report", "templates"), os.path.join(root, "services", "report",
                                                                                   "templates"))
    os.makedirs(os.path.join(root, "plugins", "rag"))
    os.symlink(os.path.join(STAGE, "plugins", "rag", "docmill"), os.path.join(root, "plugins", "rag", "docmill"))
    return root


@pytest.fixture
def project_root(tmp_path):
    return make_project_root(tmp_path)


@pytest.fixture
def plancraft_child(project_root, temp_home):
    """Runs `code` in a fresh interpreter whose path holds the project root and host/."""
    def run(code, env=None, check=True, path=None):
        full_env = dict(os.environ)
        full_env["HOME"] = str(temp_home)
        full_env["PYTHONPATH"] = os.pathsep.join(path if path is not None else [project_root, HOST])
        full_env["PYTHONSAFEPATH"] = "1"
        full_env.update(env or {})
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                              text=True, timeout=120, cwd=str(temp_home))
        if check and proc.returncode != 0:
            raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc
    return run


@pytest.fixture(scope="session")
def plancraft():
    """The module loaded once in the test process (from the staged tree)."""
    import importlib
    return importlib.import_module("services.report.plancraft")


@pytest.fixture
def templates_dir(plancraft, monkeypatch, tmp_path):
    """The module's folder pointed at a temporary one whose templates/ the test fills."""
    folder = tmp_path / "report"
    (folder / "templates").mkdir(parents=True)
    monkeypatch.setattr(plancraft, "current_dir", str(folder))
    return folder / "templates"
