#!/usr/bin/python3
"""Removal of a folder of small documents at several sizes, against older
builds measured in the same run, on a private PostgreSQL server started with
stock lock settings (max_connections 100, max_locks_per_transaction 64).

Each side removes a fresh folder `kim/big` of N text files, each with ROWS
stored chunks, by one remove_documents(["big"], "kim") (the named owner's
form) or remove_documents(["kim/big"], all_users=True) (every owner's) in a
fresh interpreter of its own build, timed in that interpreter from the call to its
return (wall and CPU). The statements it sends to PostgreSQL (Parse and Query
messages) and its fsync calls are counted by the test preload
(build/testlib/libfs_faults.so). The best of ROUNDS rounds counts (one round
above 10,000 documents), the side that goes first alternating.

Sizes: BENCH_REMOVAL_SIZES (default 1000,10000,100000). Baselines, each with
the sizes it is run at:
  3ad75c3  the per-file removal before the folder's grouping: every size;
           aim: the grouped removal's time ratio at 10,000 within 1.2x of
           0.11 (what the grouping won), and its time per document at
           100,000 within 1.2x of that at 10,000 (linear growth);
  e0019fc  the one-transaction folder removal before the groups, the source
           locks and the look for other spellings: up to 1,000 documents (it
           runs out of lock slots above some 6,000 on stock settings); aim:
           at most 1.1x its time where no other spelling exists.
BENCH_REMOVAL_BASELINES picks others (e.g. "3ad75c3,e183d65"). A baseline's
build: BENCH_REMOVAL_BASELINE_<commit> (a staged import folder, build/py of
a build of it), else the commit's files are exported into the build folder
(`removal-baseline-<commit>/`) and its module built there once.

Beside them the table holds BENCH_REMOVAL_OTHER_ROWS rows (default 200,000)
of another owner's documents elsewhere, so that a scan of the whole table
shows. The rows are inserted by SQL into a table without its HNSW index (filling
400,000 rows through it would take most of the run; a deletion only marks
the index's tuples, for VACUUM).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SIZES = [int(n) for n in os.environ.get("BENCH_REMOVAL_SIZES", "1000,10000,100000").split(",") if n]
ROWS = 4
OTHER_ROWS = int(os.environ.get("BENCH_REMOVAL_OTHER_ROWS", "200000"))
ROUNDS = int(os.environ.get("BENCH_REMOVAL_ROUNDS", "3"))
BASELINE_LIMITS = {"3ad75c3": None, "e0019fc": 1000, "e183d65": 10000, "15bbc52": None}
FORMS = {"named owner": 'remove_documents(["big"], "kim")', "every owner": 'remove_documents(["kim/big"], all_users=True)'}
CHOSEN_FORMS = os.environ.get("BENCH_REMOVAL_FORMS", ",".join(FORMS)).split(",")
WITHOUT_INDEX = " without the source index"
BASELINES = os.environ.get("BENCH_REMOVAL_BASELINES", "3ad75c3,e0019fc").split(",")
GROUPING_WIN = 0.11
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import MODEL_ENV, ROOT, make_home, make_test_models  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
import dbtools  # noqa: E402
import modeltools  # noqa: E402

FAULTS = os.path.join(ROOT, "build", "testlib", "libfs_faults.so")
TAG = f"py{sys.version_info.major}{sys.version_info.minor}"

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
result = p.{call}
wall, used = time.perf_counter() - start, cpu() - cpu_start
sent, synced = ctypes.c_long(), ctypes.c_long()
counts.fs_faults_counts(ctypes.byref(sent), ctypes.byref(synced))
print(json.dumps({{"wall": wall, "cpu": used, "statements": sent.value, "fsyncs": synced.value,
                  "files": result.get("deleted", {{}}).get("files"), "status": result["status"]}}))
"""


def baseline_py(commit):
    given = os.environ.get(f"BENCH_REMOVAL_BASELINE_{commit}")
    if given:
        return given
    src = os.path.join(ROOT, "build", f"removal-baseline-{commit}")
    staged = os.path.join(src, "build", "py")
    if not os.path.isdir(os.path.join(staged, "plugins", "rag", "docmill")) or not any(
            n.startswith("_core.") for n in os.listdir(os.path.join(staged, "plugins", "rag", "docmill"))):
        if not os.path.isdir(src):
            # The commit's files alone, as `git archive` gives them: no checkout is registered.
            os.makedirs(src)
            archive = subprocess.run(["git", "-C", ROOT, "archive", commit], check=True,
                                     stdout=subprocess.PIPE).stdout
            subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
        print(f"building {commit}'s module in {src} (once)", flush=True)
        build = os.path.join(src, "build")
        if not os.path.exists(os.path.join(build, "build.ninja")):
            subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                           check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "-j", os.environ.get("JOBS", "5"), "--target", f"_core_{TAG}"],
                       check=True, stdout=subprocess.DEVNULL)
    return staged


def fill(docs, db, files, source_index=True):
    folder = os.path.join(docs, "kim", "big")
    shutil.rmtree(os.path.join(docs, "kim"), ignore_errors=True)
    os.makedirs(folder)
    for i in range(files):
        with open(os.path.join(folder, f"doc{i:06d}.txt"), "w", encoding="utf-8") as f:
            f.write(f"문서 {i}의 본문입니다. report {i}\n")
    vector = "[" + ",".join(["0.1"] * dbtools.TEST_MODEL_DIM) + "]"
    db["sql"]("DELETE FROM document_embeddings WHERE user_id = 'kim'")
    db["sql"]("TRUNCATE chat_documents")
    db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
              "embedding) SELECT 'd' || f || '_' || c, 'doc' || lpad(f::text, 6, '0') || '.txt', c, 'text', 'kim', "
              f"'{folder}/doc' || lpad(f::text, 6, '0') || '.txt', '{vector}' "
              f"FROM generate_series(0, {files - 1}) f, generate_series(1, {ROWS}) c")
    # Built afresh for every side that has it, so none inherits another's.
    db["sql"]("DROP INDEX IF EXISTS document_embeddings_source")
    if source_index:
        db["sql"]("CREATE INDEX document_embeddings_source ON document_embeddings (source)")
    db["sql"]("VACUUM ANALYZE document_embeddings")


def run_side(py, env, redis, files, form):
    code = CHILD.format(port=redis.port, faults=FAULTS, call=FORMS[form])
    full = dict(env, PYTHONPATH=f"{py}:{ROOT}/host", LD_PRELOAD=FAULTS, PGSSLMODE="disable")
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    got = json.loads(out.stdout.strip().splitlines()[-1])
    if got["status"] != "success" or got["files"] != files:
        got["failed"] = True
    return got


def stock_server():
    store = modeltools.load_module("bench_removal_store_conftest", os.path.join(ROOT, "tests", "py", "store",
                                                                                "conftest.py"))
    server = store.PrivateServer()
    with open(os.path.join(server.data, "postgresql.conf"), "a", encoding="utf-8") as f:
        f.write("max_connections = 100\nmax_locks_per_transaction = 64\n")
    server.start()
    db = dbtools.create_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM, port=server.port,
                                 socket_dir=server.dir)
    db["sql"] = lambda q: dbtools.psql(q, db=db["name"], port=server.port, socket_dir=server.dir, timeout=3600)
    db["sql"]("DROP INDEX IF EXISTS document_embeddings_embedding_hnsw")
    fill_other_rows(db, "[" + ",".join(["0.1"] * dbtools.TEST_MODEL_DIM) + "]")
    return server, db


def fill_other_rows(db, vector):
    """OTHER_ROWS rows of another owner's documents outside every library, `vector` each."""
    db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
              "embedding) SELECT 'o' || f, 'other' || f || '.txt', 0, 'text', 'lee', "
              f"'/elsewhere/lee/other' || f || '.txt', '{vector}' FROM generate_series(1, {OTHER_ROWS}) f")


def this_build(work, given=None):
    """The staged import folder of this build: `given` where a caller names one, else a copy of
    build/py taken now (the time of its module printed), so that a rebuild while a benchmark runs
    (another's test command, say) does not mix two builds in one run."""
    if given:
        return given
    staged = os.path.join(ROOT, "build", "py")
    copy = os.path.join(work, "this-build")
    own = f"cpython-{TAG[2:]}-"
    # Other interpreters' modules are left out; the package shells stay links to the sources.
    shutil.copytree(staged, copy, symlinks=True,
                    ignore=lambda d, ns: [n for n in ns if n.endswith(".so") and own not in n])
    core = os.path.join(staged, "plugins", "rag", "docmill")
    for n in sorted(os.listdir(core)):
        if n.startswith("_core.") and own in n:
            stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(os.path.getmtime(os.path.join(core, n))))
            print(f"this build: {n} of {stamp}, copied to {copy}", flush=True)
    return copy


def older_server(major, conf=""):
    """A started PostgreSQL `major` server with stock settings (as stock_server()'s, `conf`
    appended to its postgresql.conf) and its store (vectors as real[]), or None where the helper
    module or the server is not there."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
    try:
        import older_servers
    except ImportError:
        print(f"PostgreSQL {major}: tests/py/older_servers.py is missing, skipped", flush=True)
        return None
    if older_servers.server_bin(major) is None:
        print(f"PostgreSQL {major}: no server installed (scripts/setup-tests), skipped", flush=True)
        return None
    server = older_servers.OlderServer(major)
    with open(os.path.join(server.data, "postgresql.conf"), "a", encoding="utf-8") as f:
        # The helper's cluster skips the disk; here its commits cost what the stock server's do.
        f.write("fsync = on\nsynchronous_commit = on\nfull_page_writes = on\n"
                f"max_connections = 100\nmax_locks_per_transaction = 64\n{conf}")
    server.start()
    db = older_servers.create_store(server)
    return server, db


def vector_text(db):
    """A stored row's embedding as the store's column takes it: a pgvector literal, or an array
    where the server has no pgvector."""
    kind = dbtools.psql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                        "WHERE attrelid = 'document_embeddings'::regclass AND attname = 'embedding'",
                        db=db["name"], port=db["port"], socket_dir=db["socket_dir"])[0]
    values = ",".join(["0.1"] * dbtools.TEST_MODEL_DIM)
    return f"[{values}]" if kind.startswith("vector") else "{" + values + "}"


def line(name, b):
    if b.get("failed"):
        return f"  {name:34s} FAILED ({b['status']}, {b['files']} files)"
    return (f"  {name:34s} {b['wall']:8.3f} s  cpu {b['cpu']:7.3f} s  {b['statements']:7d} statements  "
            f"{b['fsyncs']:6d} fsyncs")


def measure(form, files, sides, docs, db, env, redis, per_document):
    names = [n for n in sides if n.replace(WITHOUT_INDEX, "") not in BASELINE_LIMITS
             or BASELINE_LIMITS[n.replace(WITHOUT_INDEX, "")] is None
             or files <= BASELINE_LIMITS[n.replace(WITHOUT_INDEX, "")]]
    rounds = ROUNDS if files <= 10000 else 1
    best = {}
    for r in range(rounds):
        for name in (names if r % 2 == 0 else names[::-1]):
            fill(docs, db, files, source_index=not name.endswith(WITHOUT_INDEX))
            got = run_side(sides[name], env, redis, files, form)
            if name not in best or got.get("failed") or got["wall"] < best[name]["wall"]:
                best[name] = got
    print(f"Removal of a {files}-file folder ({ROWS} chunks a file) for the {form}, stock lock settings, "
          f"best of {rounds}:", flush=True)
    for name in names:
        print(line(name, best[name]))
    new = best["grouped removal"]
    if new.get("failed"):
        return
    if form == "named owner":
        per_document[files] = new["wall"] / files
    for name in names[1:]:
        old = best[name]
        if old.get("failed"):
            continue
        ratio = new["wall"] / old["wall"]
        aim = ""
        if name == "3ad75c3" and files == 10000 and form == "named owner":
            aim = f"   (aim: at most {1.2 * GROUPING_WIN:.3f} x) -> {'met' if ratio <= 1.2 * GROUPING_WIN else 'MISSED'}"
        if name in ("e0019fc", "15bbc52"):
            aim = f"   (aim: at most 1.1 x) -> {'met' if ratio <= 1.1 else 'MISSED'}"
        print(f"  against {name}: time ratio {ratio:.3f} x, cpu ratio {new['cpu'] / old['cpu']:.3f} x{aim}")


def main():
    if not os.path.exists(FAULTS):
        raise SystemExit(f"{FAULTS} is missing: build the tests first")
    sides = {"grouped removal": os.path.join(ROOT, "build", "py")}
    for commit in BASELINES:
        sides[commit] = baseline_py(commit)
        if commit == "15bbc52":
            sides[commit + WITHOUT_INDEX] = sides[commit]
    work = tempfile.mkdtemp(prefix="bench-removal-")
    server, db = stock_server()
    redis = dbtools.RedisServer()
    try:
        home = os.path.join(work, "home")
        docs = os.path.join(work, "docs")
        os.makedirs(docs)
        make_home(home, make_test_models(work), dbtools.conf_text(db))
        env = dict(os.environ, **MODEL_ENV, HOME=home, RAG_DOCS_PATH=docs, PYTHONSAFEPATH="1")
        per_document = {}
        for form in CHOSEN_FORMS:
            for files in SIZES:
                measure(form, files, sides, docs, db, env, redis, per_document)
        if 10000 in per_document and 100000 in per_document:
            growth = per_document[100000] / per_document[10000]
            print(f"Time per document at 100000 against 10000: {growth:.2f} x (aim: at most 1.2 x, linear) -> "
                  f"{'met' if growth <= 1.2 else 'MISSED'}")
    finally:
        redis.stop()
        server.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
