"""A checkout's first build, as first runs meet it: builds started together in one fresh build
folder configure it once (the others wait and find it configured), a build killed while it
configures keeps no later build waiting, and scripts/ask before any build says to run
scripts/run first. The builds run scripts/build itself over a small project of their own, so a
configure costs about a second rather than the whole tree's."""
import os
import signal
import subprocess
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))

# Each configure logs its begin and end around a pause that keeps it open while others start;
# the C compiler's checks are what two configures of one folder break for each other.
PROJECT = """cmake_minimum_required(VERSION 3.20)
file(APPEND "${CMAKE_SOURCE_DIR}/configures.log" "begin\\n")
execute_process(COMMAND sleep 2)
project(first_build LANGUAGES C)
file(APPEND "${CMAKE_SOURCE_DIR}/configures.log" "end\\n")
add_custom_target(made ALL COMMAND ${CMAKE_COMMAND} -E touch made.txt)
"""


def checkout(tmp_path):
    """A checkout of its own: the repository's scripts (by link) over the small project."""
    root = tmp_path / "root"
    root.mkdir()
    os.symlink(os.path.join(REPO, "scripts"), root / "scripts")
    os.symlink(os.path.join(REPO, "tools"), root / "tools")
    (root / "CMakeLists.txt").write_text(PROJECT)
    return root


def build(root):
    env = dict(os.environ, BUILD_DIR="build", JOBS="1")
    return subprocess.Popen([str(root / "scripts" / "build")], cwd=root, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def test_builds_started_together_configure_the_folder_once(tmp_path):
    root = checkout(tmp_path)
    builds = [build(root) for _ in range(3)]
    ends = [(b.wait(timeout=300), b.stderr.read()) for b in builds]
    for code, err in ends:
        assert code == 0, err
    assert (root / "configures.log").read_text() == "begin\nend\n"
    assert (root / "build" / "made.txt").exists()


def test_a_build_killed_while_it_configures_keeps_no_later_build_waiting(tmp_path):
    root = checkout(tmp_path)
    first = build(root)
    log = root / "configures.log"
    deadline = time.monotonic() + 60
    while not log.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert log.exists(), first.stderr.read()
    os.killpg(first.pid, signal.SIGKILL)
    first.wait(timeout=60)
    later = build(root)
    assert later.wait(timeout=300) == 0, later.stderr.read()
    assert (root / "build" / "made.txt").exists()


def test_ask_before_any_build_says_to_run_scripts_run(tmp_path):
    root = checkout(tmp_path)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "RAG_EMBEDDING_MODEL")}
    ask = subprocess.run([str(root / "scripts" / "ask"), "스마트팜"], cwd=root, env=env, capture_output=True,
                         text=True, timeout=300)
    assert ask.returncode == 1
    assert ask.stdout == ""
    lines = ask.stderr.splitlines()
    assert len(lines) == 1 and "scripts/run" in lines[0] and "Traceback" not in ask.stderr, ask.stderr
    # Nothing is made before a build: no demo model, no build folder.
    assert not (root / "build").exists()
