"""The demo model that scripts/run, scripts/ask and scripts/report fall back to is made once:
first runs started together on a checkout without it all end with the same whole model, and
a model already placed is never removed by a run that finds it (or makes one) after it."""
import os
import subprocess

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SNAPSHOT = "demo-model/models--docmill-demo--untrained-random-1024/snapshots/0123456789abcdef0123456789abcdef01234567"
FILES = ["1_Pooling/config.json", "config.json", "model.safetensors", "modules.json", "sentence_bert_config.json",
         "sentencepiece.bpe.model", "tokenizer.json", "tokenizer_config.json"]


def checkout(tmp_path):
    """A checkout of its own (the generator linked in) whose build folder has no demo model yet; the
    test's HOME (see conftest) configures no model."""
    root = tmp_path / "root"
    (root / "scripts").mkdir(parents=True)
    (root / "build").mkdir()
    os.symlink(os.path.join(REPO, "tools"), root / "tools")
    os.symlink(os.path.join(REPO, "scripts", "lib"), root / "scripts" / "lib")
    return root, tmp_path / "home"


def start(root, home):
    """What a first run does before its work: source the model step, then name the model it uses."""
    env = {k: v for k, v in os.environ.items() if k != "RAG_EMBEDDING_MODEL"}
    env.update(HOME=str(home), ROOT=str(root), BUILD_DIR="build", QUIET_MODEL_NOTE="1")
    code = 'set -euo pipefail; source "$ROOT/scripts/lib/model.sh"; echo "$RAG_EMBEDDING_MODEL"'
    return subprocess.Popen(["bash", "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def whole(snapshot):
    return all(os.path.getsize(os.path.join(snapshot, name)) > 0 for name in FILES)


@pytest.mark.parametrize("runs", [2, 4])
def test_first_runs_at_once_all_end_with_one_whole_model(tmp_path, runs):
    root, home = checkout(tmp_path)
    snapshot = str(root / "build" / SNAPSHOT)
    procs = [start(root, home) for _ in range(runs)]
    ends = [(p.wait(timeout=300), p.stdout.read(), p.stderr.read()) for p in procs]
    for code, out, err in ends:
        assert code == 0, err
        assert out.strip() == snapshot, (out, err)
    assert whole(snapshot)
    # Nothing but the model (and its lock) is left in the build folder: no temporary of any run.
    assert sorted(n for n in os.listdir(root / "build") if not n.endswith(".lock")) == ["demo-model"]


def test_a_placed_model_stays_while_later_runs_start(tmp_path):
    root, home = checkout(tmp_path)
    first = start(root, home)
    assert first.wait(timeout=300) == 0, first.stderr.read()
    model = root / "build" / SNAPSHOT / "model.safetensors"
    before = os.stat(model)
    procs = [start(root, home) for _ in range(3)]
    assert [p.wait(timeout=300) for p in procs] == [0, 0, 0]
    after = os.stat(model)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)


def test_a_model_folder_left_incomplete_is_made_again(tmp_path):
    """A killed earlier run may leave the model's folder without its weights: that is not taken for a model."""
    root, home = checkout(tmp_path)
    partial = root / "build" / SNAPSHOT
    partial.mkdir(parents=True)
    (partial / "config.json").write_text("{}")
    proc = start(root, home)
    assert proc.wait(timeout=300) == 0, proc.stderr.read()
    assert whole(str(partial))
