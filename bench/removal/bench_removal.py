#!/usr/bin/python3
"""Removal of a folder of FILES small documents, against the per-file removal
of e183d65 measured in the same run.

Each side removes a fresh folder `kim/big` of FILES text files, each with
ROWS stored chunks, by one remove_documents(["big"], "kim") in a fresh
interpreter of its own build, timed in that interpreter from the call to its
return (wall and CPU). The statements it sends to PostgreSQL (Parse and Query
messages) and its fsync calls are counted by the test preload
(build/testlib/libfs_faults.so). The best of ROUNDS rounds counts, the side
that goes first alternating. Aim: the folder removal takes at most the
baseline's time.

The baseline build: BENCH_REMOVAL_BASELINE (a staged import folder, build/py of
a build of e183d65), else e183d65's files are exported into the build folder
(`removal-baseline/`) and built there once.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

FILES = int(os.environ.get("BENCH_REMOVAL_FILES", "1000"))
ROWS = 4
ROUNDS = int(os.environ.get("BENCH_REMOVAL_ROUNDS", "3"))
BASELINE_COMMIT = "e183d65"
AIM = 1.0
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import MODEL_ENV, ROOT, make_home, make_test_models  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
import dbtools  # noqa: E402

FAULTS = os.path.join(ROOT, "build", "testlib", "libfs_faults.so")

CHILD = """
import ctypes, json, resource, time
import plugins.rag.docmill as d
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", {port}, 0)
counts = ctypes.CDLL({faults!r})
p = d.DocumentProcessor()
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
counts.fs_faults_reset_counts()
start, cpu_start = time.perf_counter(), cpu()
result = p.remove_documents(["big"], "kim")
wall, used = time.perf_counter() - start, cpu() - cpu_start
sent, synced = ctypes.c_long(), ctypes.c_long()
counts.fs_faults_counts(ctypes.byref(sent), ctypes.byref(synced))
print(json.dumps({{"wall": wall, "cpu": used, "statements": sent.value, "fsyncs": synced.value,
                  "files": result.get("deleted", {{}}).get("files"), "status": result["status"]}}))
"""


def baseline_py():
    given = os.environ.get("BENCH_REMOVAL_BASELINE")
    if given:
        return given
    src = os.path.join(ROOT, "build", "removal-baseline")
    staged = os.path.join(src, "build", "py")
    if not os.path.isdir(staged):
        if not os.path.isdir(src):
            # The commit's files alone, as `git archive` gives them: no checkout is registered.
            os.makedirs(src)
            archive = subprocess.run(["git", "-C", ROOT, "archive", BASELINE_COMMIT], check=True,
                                     stdout=subprocess.PIPE).stdout
            subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
        print(f"building {BASELINE_COMMIT} in {src} (once)", flush=True)
        subprocess.run([os.path.join(src, "scripts", "build")], cwd=src, env=dict(os.environ, BUILD_DIR="build"),
                       check=True, stdout=subprocess.DEVNULL)
    return staged


def fill(docs, db):
    folder = os.path.join(docs, "kim", "big")
    shutil.rmtree(os.path.join(docs, "kim"), ignore_errors=True)
    os.makedirs(folder)
    for i in range(FILES):
        with open(os.path.join(folder, f"doc{i:04d}.txt"), "w", encoding="utf-8") as f:
            f.write(f"문서 {i}의 본문입니다. report {i}\n")
    vector = "[" + ",".join(["0.1"] * dbtools.TEST_MODEL_DIM) + "]"
    dbtools.psql("TRUNCATE document_embeddings, chat_documents", db=db["name"])
    dbtools.psql("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
                 "embedding) SELECT 'd' || f || '_' || c, 'doc' || lpad(f::text, 4, '0') || '.txt', c, 'text', 'kim', "
                 f"'{folder}/doc' || lpad(f::text, 4, '0') || '.txt', '{vector}' "
                 f"FROM generate_series(0, {FILES - 1}) f, generate_series(1, {ROWS}) c", db=db["name"])
    dbtools.psql("ANALYZE document_embeddings", db=db["name"])


def run_side(py, env, redis):
    code = CHILD.format(port=redis.port, faults=FAULTS)
    full = dict(env, PYTHONPATH=f"{py}:{ROOT}/host", LD_PRELOAD=FAULTS, PGSSLMODE="disable")
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    got = json.loads(out.stdout.strip().splitlines()[-1])
    if got["status"] != "success" or got["files"] != FILES:
        raise SystemExit(f"the removal did not remove the folder: {got}")
    return got


def main():
    if not os.path.exists(FAULTS):
        raise SystemExit(f"{FAULTS} is missing: build the tests first")
    sides = {"folder removal": os.path.join(ROOT, "build", "py"), f"per-file ({BASELINE_COMMIT})": baseline_py()}
    work = tempfile.mkdtemp(prefix="bench-removal-")
    db = dbtools.create_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM)
    redis = dbtools.RedisServer()
    try:
        home = os.path.join(work, "home")
        docs = os.path.join(work, "docs")
        os.makedirs(docs)
        make_home(home, make_test_models(work), dbtools.conf_text(db))
        env = dict(os.environ, **MODEL_ENV, HOME=home, RAG_DOCS_PATH=docs, PYTHONSAFEPATH="1")
        best = {}
        names = list(sides)
        for r in range(ROUNDS):
            for name in (names if r % 2 == 0 else names[::-1]):
                fill(docs, db)
                got = run_side(sides[name], env, redis)
                if name not in best or got["wall"] < best[name]["wall"]:
                    best[name] = got
        print(f"Removal of a {FILES}-file folder ({ROWS} chunks a file), best of {ROUNDS}:")
        for name in names:
            b = best[name]
            print(f"  {name:22s} {b['wall']:8.3f} s  cpu {b['cpu']:7.3f} s  "
                  f"{b['statements']:6d} statements  {b['fsyncs']:5d} fsyncs")
        new, old = best[names[0]], best[names[1]]
        ratio = new["wall"] / old["wall"]
        print(f"  time ratio {ratio:.2f} x, cpu ratio {new['cpu'] / old['cpu']:.2f} x   "
              f"(aim: at most {AIM:.1f} x) -> {'met' if ratio <= AIM else 'MISSED'}")
    finally:
        redis.stop()
        dbtools.drop_database(db)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
