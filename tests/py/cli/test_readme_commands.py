"""The README's first two commands as a user types them: the sample folder
stored by scripts/run, then a Korean and an English question asked by
scripts/ask, each answered by its own document first. The commands run
against a database of their own, named in the temporary home's morvo.conf."""
import json
import os
import subprocess

import pytest

import dbtools

ROOT = os.environ.get("DOCMILL_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
DEMO_MODEL_DIM = 1024


@pytest.fixture
def user_home(tmp_path):
    db = dbtools.create_database(DEMO_MODEL_DIM, dbtools.CLIP_IMAGE_DIM)
    conf = tmp_path / ".morvo" / "morvo.conf"
    conf.parent.mkdir(parents=True)
    conf.write_text(dbtools.conf_text(db), encoding="utf-8")
    yield tmp_path
    dbtools.drop_database(db)


def command(home, *argv):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "RAG_EMBEDDING_MODEL")}
    env["HOME"] = str(home)
    return subprocess.run([os.path.join(ROOT, "scripts", argv[0]), *argv[1:]], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=900)


def answers(out):
    lines = out.splitlines()
    return [line.split("  ", 1)[1] for line in lines[lines.index("--- answers") + 1:]]


def test_samples_stored_then_questions_answered(user_home):
    run = command(user_home, "run", "samples/documents")
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.splitlines()[-1])
    samples = sorted(os.listdir(os.path.join(ROOT, "samples", "documents")))
    assert report["status"] == "success" and report["summary"]["success"] == len(samples), report["summary"]
    assert sorted(os.path.basename(r["file_path"]) for r in report["results"]) == samples

    for question, expected in [("스마트팜 수경재배 양액 관리", "스마트팜_수경재배.md"),
                               ("How is solar battery storage sized?", "solar_battery_storage.txt")]:
        ask = command(user_home, "ask", question)
        assert ask.returncode == 0, ask.stderr
        assert answers(ask.stdout)[:1] == [expected], ask.stdout[-2000:]


def test_ask_needs_one_question(user_home):
    ask = command(user_home, "ask")
    assert ask.returncode == 1 and "usage" in ask.stderr
