"""The guard a child process runs under is the one of the import tree the module was loaded from."""
import os
import shutil
import subprocess
import sys

import pytest

import testext._common as ext

# The import tree the tests load the modules from (the build's staged tree).
BUILD_TREE = os.path.dirname(os.path.dirname(os.path.abspath(ext.__file__)))
GUARD = "docmill-process-guard"

# Run from the copied tree: the program is a shell that names the program that started it.
WHO_STARTED = """
import testext._common as ext
status, out = ext.run_program(["/bin/sh", "-c", "readlink /proc/$PPID/exe"])
print(status, out.decode().strip())
"""


def _can_hide_folders():
    try:
        return subprocess.run(["unshare", "-rm", "true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.fixture
def copied_tree(tmp_path):
    tree = tmp_path / "copied" / "py"
    shutil.copytree(BUILD_TREE, tree, symlinks=True)
    return tree


@pytest.mark.parametrize("build_tree", ["kept", "hidden"])
def test_a_copied_import_tree_runs_its_own_guard(copied_tree, build_tree):
    command = [sys.executable, "-c", WHO_STARTED]
    if build_tree == "hidden":
        if shutil.which("unshare") is None or not _can_hide_folders():
            pytest.skip("no user and mount namespaces here to hide the build's import tree in")
        # The build's tree is covered by an empty folder: its guard's path names nothing.
        command = ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs none "$0" && exec "$@"', BUILD_TREE] + command
    env = dict(os.environ, PYTHONPATH=str(copied_tree), PYTHONSAFEPATH="1")
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    status, guard = done.stdout.split(" ", 1)
    assert status == "0"
    assert guard.strip() == os.path.realpath(copied_tree / GUARD)
    if build_tree == "kept":
        assert os.path.exists(os.path.join(BUILD_TREE, GUARD))
