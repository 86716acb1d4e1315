#!/usr/bin/python3
"""What one removal costs beside what else the library holds, against older
builds measured in the same run, on a private PostgreSQL server with stock
lock settings (bench_removal.py's server, sides and child).

1. Other users' files of the same names: kim removes a folder `kim/big` of
   BENCH_COST_NAMES files (default 200), each with ROWS chunks, by
   remove_documents(["big"], "kim"), once where nobody else has files of
   those names and once where BENCH_COST_USERS other users (default 300)
   each hold a file of every one of the names, ROWS chunks each. Aim: the
   removal with them costs within 1.2x of the removal without them. Each
   is run on the store as host/schema.sql makes it and on one without the
   reversed source's index (a store made by an earlier version); aim: on
   either store, in either case, no cost above the baselines' (time ratio
   at most 1.1x).
2. One name in many folders: kim removes `kim/big`, BENCH_COST_SHARED_FOLDERS
   folders (default 200) each holding an index.md of ROWS chunks, beside
   BENCH_COST_SHARED_ROWS rows (default 20000) of another user's index.md
   files, on either store. A removal goes folder by folder; aim: no cost
   above the baselines' with the index, and about one read of the table a
   folder without it (time ratio against the baselines printed).
3. One file of a large folder: remove_documents(["big/doc000000.txt"],
   "kim") in a folder of BENCH_COST_FOLDER_SIZES files (default
   20000,100000), its entries read counted by the folder-reads preload
   (build/testlib/libfolder_reads.so). Aim: the folder's entries read once
   (entries read within a few of the folder's size).

Baselines: BENCH_REMOVAL_BASELINES (default f4f8fc9, the build before the
look by the reversed source and the single listing), built as
bench_removal.py builds them. The best of ROUNDS rounds counts, the side that
goes first alternating.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
os.environ.setdefault("BENCH_REMOVAL_BASELINES", "f4f8fc9")
import bench_removal as br  # noqa: E402

NAMES = int(os.environ.get("BENCH_COST_NAMES", "200"))
USERS = int(os.environ.get("BENCH_COST_USERS", "300"))
FOLDER_SIZES = [int(n) for n in os.environ.get("BENCH_COST_FOLDER_SIZES", "20000,100000").split(",") if n]
SHARED_FOLDERS = int(os.environ.get("BENCH_COST_SHARED_FOLDERS", "200"))
SHARED_ROWS = int(os.environ.get("BENCH_COST_SHARED_ROWS", "20000"))
ROWS = 10
READS = os.path.join(br.ROOT, "build", "testlib", "libfolder_reads.so")

CHILD = """
import json, resource, time
import plugins.rag.docmill as d
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", {port}, 0)
p = d.DocumentProcessor()
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
start, cpu_start = time.perf_counter(), cpu()
result = p.{call}
print(json.dumps({{"wall": time.perf_counter() - start, "cpu": cpu() - cpu_start, "status": result["status"],
                  "files": result.get("deleted", {{}}).get("files")}}))
"""


def vector():
    return "[" + ",".join(["0.1"] * br.dbtools.TEST_MODEL_DIM) + "]"


REVERSED_INDEX = 'CREATE INDEX document_embeddings_source_reversed ON document_embeddings ((reverse(source) COLLATE "C"))'
STORES = {"indexed": True, "no reversed index": False}


def fill_names(docs, db, others, reversed_index):
    """kim/big with NAMES files of ROWS rows; `others` users holding files of the same names; the
    reversed source's index built afresh or dropped."""
    folder = os.path.join(docs, "kim", "big")
    shutil.rmtree(os.path.join(docs, "kim"), ignore_errors=True)
    os.makedirs(folder)
    for i in range(NAMES):
        with open(os.path.join(folder, f"doc{i:06d}.txt"), "w", encoding="utf-8") as f:
            f.write(f"문서 {i}\n")
    db["sql"]("DELETE FROM document_embeddings WHERE source LIKE '%/doc______.txt'")
    db["sql"]("TRUNCATE chat_documents")
    db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
              "embedding) SELECT 'd' || u || '_' || f || '_' || c, 'doc' || lpad(f::text, 6, '0') || '.txt', c, "
              "'text', CASE WHEN u = 0 THEN 'kim' ELSE 'user' || u END, "
              f"'{docs}/' || CASE WHEN u = 0 THEN 'kim/big' ELSE 'user' || u END || '/doc' || lpad(f::text, 6, '0') "
              f"|| '.txt', '{vector()}' FROM generate_series(0, {others}) u, generate_series(0, {NAMES - 1}) f, "
              f"generate_series(1, {ROWS}) c")
    db["sql"]("DROP INDEX IF EXISTS document_embeddings_source_reversed")
    if reversed_index:
        db["sql"](REVERSED_INDEX)
    db["sql"]("VACUUM ANALYZE document_embeddings")


def fill_shared_name(docs, db, reversed_index):
    """kim/big with SHARED_FOLDERS folders of one index.md of ROWS rows each, beside SHARED_ROWS
    rows of another user's index.md files; the reversed source's index built afresh or dropped."""
    big = os.path.join(docs, "kim", "big")
    shutil.rmtree(os.path.join(docs, "kim"), ignore_errors=True)
    for i in range(SHARED_FOLDERS):
        os.makedirs(os.path.join(big, f"p{i:04d}"))
        with open(os.path.join(big, f"p{i:04d}", "index.md"), "w", encoding="utf-8") as f:
            f.write(f"문서 {i}\n")
    db["sql"]("TRUNCATE document_embeddings, chat_documents")
    db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
              "embedding) SELECT 'k' || f || '_' || c, 'index.md', c, 'text', 'kim', "
              f"'{big}/p' || lpad(f::text, 4, '0') || '/index.md', '{vector()}' "
              f"FROM generate_series(0, {SHARED_FOLDERS - 1}) f, generate_series(1, {ROWS}) c")
    db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
              f"embedding) SELECT 'o' || f, 'index.md', 0, 'text', 'lee', '{docs}/lee/p' || f || '/index.md', "
              f"'{vector()}' FROM generate_series(1, {SHARED_ROWS}) f")
    db["sql"]("DROP INDEX IF EXISTS document_embeddings_source_reversed")
    if reversed_index:
        db["sql"](REVERSED_INDEX)
    db["sql"]("VACUUM ANALYZE document_embeddings")


def fill_folder(docs, db, files):
    """kim/big with `files` empty files, the first of them stored."""
    folder = os.path.join(docs, "kim", "big")
    shutil.rmtree(os.path.join(docs, "kim"), ignore_errors=True)
    os.makedirs(folder)
    for i in range(files):
        open(os.path.join(folder, f"doc{i:06d}.txt"), "w").close()
    db["sql"]("DELETE FROM document_embeddings WHERE source LIKE '%/doc______.txt'")
    db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
              f"embedding) SELECT 'd_' || c, 'doc000000.txt', c, 'text', 'kim', '{folder}/doc000000.txt', "
              f"'{vector()}' FROM generate_series(1, {ROWS}) c")
    db["sql"]("VACUUM ANALYZE document_embeddings")
    return folder


def run_side(py, env, redis, call, extra=None):
    code = CHILD.format(port=redis.port, call=call)
    full = dict(env, PYTHONPATH=f"{py}:{br.ROOT}/host", PGSSLMODE="disable", **(extra or {}))
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def best_of(rounds, names, measure):
    best = {}
    for r in range(rounds):
        for name in (names if r % 2 == 0 else names[::-1]):
            got = measure(name)
            if name not in best or got["status"] != "success" or got["wall"] < best[name]["wall"]:
                best[name] = got
    return best


def main():
    sides = {"this build": os.path.join(br.ROOT, "build", "py")}
    for commit in br.BASELINES:
        sides[commit] = br.baseline_py(commit)
    work = tempfile.mkdtemp(prefix="bench-removal-cost-")
    server, db = br.stock_server()
    redis = br.dbtools.RedisServer()
    try:
        home = os.path.join(work, "home")
        docs = os.path.join(work, "docs")
        os.makedirs(docs)
        br.make_home(home, br.make_test_models(work), br.dbtools.conf_text(db))
        env = dict(os.environ, **br.MODEL_ENV, HOME=home, RAG_DOCS_PATH=docs, PYTHONSAFEPATH="1")

        cases = [(side, others, store) for store in STORES for side in sides for others in (0, USERS)]
        def names_case(case):
            fill_names(docs, db, case[1], STORES[case[2]])
            return run_side(sides[case[0]], env, redis, 'remove_documents(["big"], "kim")')
        best = best_of(br.ROUNDS, cases, names_case)
        for store in STORES:
            print(f"kim's removal of {NAMES} files ({ROWS} chunks each), {USERS} other users holding files of the "
                  f"same names ({USERS * NAMES * ROWS} rows) or none, store {store}, best of {br.ROUNDS}:")
            for side in sides:
                alone, shared = best[(side, 0, store)], best[(side, USERS, store)]
                ratio = shared["wall"] / alone["wall"]
                aim = ""
                if side == "this build" and STORES[store]:
                    aim = "   (aim: at most 1.2 x) -> " + ("met" if ratio <= 1.2 else "MISSED")
                print(f"  {side:12s} without {alone['wall']:7.3f} s  with {shared['wall']:7.3f} s  "
                      f"ratio {ratio:.3f} x{aim}" + ("" if alone["status"] == shared["status"] == "success"
                                                     else f"   FAILED ({alone['status']}, {shared['status']})"))
            for side in list(sides)[1:]:
                for others in (0, USERS):
                    ratio = best[("this build", others, store)]["wall"] / best[(side, others, store)]["wall"]
                    print(f"  against {side}, {'with' if others else 'without'} the other users' files: time "
                          f"ratio {ratio:.3f} x   (aim: at most 1.1 x) -> {'met' if ratio <= 1.1 else 'MISSED'}")

        if SHARED_FOLDERS:
            def shared_case(case):
                fill_shared_name(docs, db, STORES[case[1]])
                return run_side(sides[case[0]], env, redis, 'remove_documents(["big"], "kim")')
            cases = [(side, store) for store in STORES for side in sides]
            best = best_of(br.ROUNDS, cases, shared_case)
            for store in STORES:
                print(f"kim's removal of {SHARED_FOLDERS} folders of one index.md ({ROWS} chunks each) beside "
                      f"{SHARED_ROWS} rows of another user's index.md files, store {store}, best of {br.ROUNDS}:")
                for side in sides:
                    b = best[(side, store)]
                    print(f"  {side:12s} {b['wall']:7.3f} s  files {b['files']}"
                          + ("" if b["status"] == "success" else f"   FAILED ({b['status']})"))
                for side in list(sides)[1:]:
                    ratio = best[("this build", store)]["wall"] / best[(side, store)]["wall"]
                    print(f"  against {side}: time ratio {ratio:.3f} x")

        for files in FOLDER_SIZES:
            out = os.path.join(work, "reads")
            def folder_case(side):
                folder = fill_folder(docs, db, files)
                if os.path.exists(out):
                    os.unlink(out)
                got = run_side(sides[side], env, redis, 'remove_documents(["big/doc000000.txt"], "kim")',
                               {"LD_PRELOAD": READS, "FOLDER_READS_PATH": folder, "FOLDER_READS_OUT": out})
                got["entries"] = int(open(out).read().split()[0]) if os.path.exists(out) else 0
                return got
            best = best_of(br.ROUNDS, list(sides), folder_case)
            print(f"Removal of one file of a {files}-file folder, best of {br.ROUNDS}:")
            for side in sides:
                b = best[side]
                print(f"  {side:12s} {b['wall']:7.3f} s  cpu {b['cpu']:7.3f} s  {b['entries']:7d} entries read"
                      + (f"   (aim: about {files + 2}, one listing) -> "
                         + ("met" if b["entries"] <= files + 10 else "MISSED") if side == "this build" else ""))
            for side in list(sides)[1:]:
                print(f"  against {side}: time ratio {best['this build']['wall'] / best[side]['wall']:.3f} x")
    finally:
        redis.stop()
        server.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if not os.path.exists(READS):
        raise SystemExit(f"{READS} is missing: build the tests first")
    main()
