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
2. Many groups: kim removes `kim/big` by remove_documents(["big"], "kim"),
   a folder of many folders of one file each, so that the removal goes
   folder by folder, a group (one transaction) a folder, beside
   BENCH_COST_SHARED_ROWS rows (default 20000) of another user's files of
   the same name; layouts:
     index.md  BENCH_COST_SHARED_FOLDERS folders (default 200) each holding
               an index.md of ROWS chunks (kim/big/pNNNN/index.md);
     one-file  BENCH_COST_ONE_FILE_FOLDERS folders (default 1000) each
               holding a doc.txt of ROWS chunks (kim/big/fNNNN/doc.txt);
   each on either store (0 folders leaves a layout out). Aim: on the store
   with the reversed source's index, no cost above the baselines' (time
   ratio at most 1.1x, best and median); without it, about one read of the
   table a folder (ratios printed). The best and the median wall of
   ROUNDS rounds are printed (the child's median CPU time beside), with
   the ratios of each and a table of them all.
   BENCH_COST_STATEMENT_LOG=1 has the server log every statement's
   duration (log_min_duration_statement = 0) and prints, for each side,
   the server's time by statement (parse, bind and execute summed, median
   over the rounds, a group's share beside it) and what of the removal's
   wall the server's statements leave: where the time of a removal goes.
   The log costs every statement its line, so the ratios of such a run are
   not the removal's own.
3. One file of a large folder: remove_documents(["big/doc000000.txt"],
   "kim") in a folder of BENCH_COST_FOLDER_SIZES files (default
   20000,100000), its entries read counted by the folder-reads preload
   (build/testlib/libfolder_reads.so). Aim: the folder's entries read once
   (entries read within a few of the folder's size).

BENCH_COST_CASES picks the cases by number (default 1,2,3; "2" for the
many-group layouts alone). Case 2 alone at 11 rounds takes some 20 minutes
against 13211e6 and 9b3dd63 (the bench_removal_many_groups target), some 14
on PostgreSQL 13 against 7d83706 and 13211e6:
  BENCH_COST_CASES=2 BENCH_COST_SERVER=13 BENCH_REMOVAL_BASELINES=7d83706,13211e6 \
  BENCH_REMOVAL_ROUNDS=11 bench/removal/bench_removal_cost.py

Baselines: BENCH_REMOVAL_BASELINES (default f4f8fc9, the build before the
look by the reversed source and the single listing), built as
bench_removal.py builds them; "this build" is a copy of build/py taken at the
start (BENCH_COST_THIS names another staged import folder). The best of
ROUNDS rounds (BENCH_REMOVAL_ROUNDS, default 3) counts, the side that goes
first alternating.

Server: BENCH_COST_SERVER (default stock): `stock` is bench_removal.py's
stock_server() (initdb's defaults: work_mem 4 MB, shared_buffers 128 MB;
max_connections 100, max_locks_per_transaction 64); a major version (12, 13)
is that PostgreSQL (tests/py/older_servers.py, where scripts/setup-tests
installed it) with the same settings, on its store without pgvector
(vectors as real[]; a removal never reads them). There a baseline whose look
without the reversed source's index takes a field counted from the end
(13211e6), which servers before 14 refuse, runs on the indexed store only.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
os.environ.setdefault("BENCH_REMOVAL_BASELINES", "f4f8fc9")
import bench_removal as br  # noqa: E402

NAMES = int(os.environ.get("BENCH_COST_NAMES", "200"))
USERS = int(os.environ.get("BENCH_COST_USERS", "300"))
FOLDER_SIZES = [int(n) for n in os.environ.get("BENCH_COST_FOLDER_SIZES", "20000,100000").split(",") if n]
SHARED_FOLDERS = int(os.environ.get("BENCH_COST_SHARED_FOLDERS", "200"))
SHARED_ROWS = int(os.environ.get("BENCH_COST_SHARED_ROWS", "20000"))
ONE_FILE_FOLDERS = int(os.environ.get("BENCH_COST_ONE_FILE_FOLDERS", "1000"))
CASES = {int(n) for n in os.environ.get("BENCH_COST_CASES", "1,2,3").split(",") if n}
SERVER = os.environ.get("BENCH_COST_SERVER", "stock")
STATEMENT_LOG = os.environ.get("BENCH_COST_STATEMENT_LOG", "") not in ("", "0")
# Case 2's layouts: kim/big/<prefix>NNNN/<name>, `folders` of them, and the other user's files of
# that name at lee/<prefix>N/<name>.
LAYOUTS = {
    "index.md": {"folders": SHARED_FOLDERS, "prefix": "p", "name": "index.md"},
    "one-file": {"folders": ONE_FILE_FOLDERS, "prefix": "f", "name": "doc.txt"},
}
AIM = 1.1
# Baselines whose look without the reversed source's index takes a field counted from the end,
# which servers before PostgreSQL 14 refuse.
NEEDS_14 = {"13211e6"}
# The log's line for each phase of a statement sent by the extended protocol (and for a simple
# query's whole statement).
DURATION = re.compile(r"LOG:\s+duration: ([0-9.]+) ms\s+(parse|bind|execute|statement)(?: [^:]*)?: (.*)$")
# How much of a statement's text names it in the statement log's summary.
STATEMENT_HEAD = 72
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
              f"|| '.txt', '{db['vector']}' FROM generate_series(0, {others}) u, generate_series(0, {NAMES - 1}) f, "
              f"generate_series(1, {ROWS}) c")
    db["sql"]("DROP INDEX IF EXISTS document_embeddings_source_reversed")
    if reversed_index:
        db["sql"](REVERSED_INDEX)
    db["sql"]("VACUUM ANALYZE document_embeddings")


def fill_many_groups(docs, db, layout, reversed_index):
    """kim/big with the layout's folders of one file of ROWS rows each, beside SHARED_ROWS rows of
    another user's files of the same name; the reversed source's index built afresh or dropped."""
    folders, prefix, name = layout["folders"], layout["prefix"], layout["name"]
    big = os.path.join(docs, "kim", "big")
    shutil.rmtree(os.path.join(docs, "kim"), ignore_errors=True)
    for i in range(folders):
        os.makedirs(os.path.join(big, f"{prefix}{i:04d}"))
        with open(os.path.join(big, f"{prefix}{i:04d}", name), "w", encoding="utf-8") as f:
            f.write(f"문서 {i}\n")
    db["sql"]("TRUNCATE document_embeddings, chat_documents")
    db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
              f"embedding) SELECT 'k' || f || '_' || c, '{name}', c, 'text', 'kim', "
              f"'{big}/{prefix}' || lpad(f::text, 4, '0') || '/{name}', '{db['vector']}' "
              f"FROM generate_series(0, {folders - 1}) f, generate_series(1, {ROWS}) c")
    db["sql"]("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
              f"embedding) SELECT 'o' || f, '{name}', 0, 'text', 'lee', '{docs}/lee/{prefix}' || f || '/{name}', "
              f"'{db['vector']}' FROM generate_series(1, {SHARED_ROWS}) f")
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
              f"'{db['vector']}' FROM generate_series(1, {ROWS}) c")
    db["sql"]("VACUUM ANALYZE document_embeddings")
    return folder


def run_side(py, env, redis, call, extra=None):
    code = CHILD.format(port=redis.port, call=call)
    full = dict(env, PYTHONPATH=f"{py}:{br.ROOT}/host", PGSSLMODE="disable", **(extra or {}))
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def rounds_of(rounds, names, measure, progress=None):
    """Every round's run of each of `names`, the order reversed every other round; `progress`
    names what a line after each round counts."""
    runs = {name: [] for name in names}
    started = time.time()
    for r in range(rounds):
        for name in (names if r % 2 == 0 else names[::-1]):
            runs[name].append(measure(name))
        if progress:
            print(f"  {progress}: round {r + 1} of {rounds} done ({(time.time() - started) / 60:.1f} minutes)",
                  flush=True)
    return runs


def best_of(rounds, names, measure):
    """The fastest of each name's runs, or a failed one where any failed."""
    best = {}
    for name, runs in rounds_of(rounds, names, measure).items():
        failed = [g for g in runs if g["status"] != "success"]
        best[name] = failed[-1] if failed else min(runs, key=lambda g: g["wall"])
    return best


def statement_times(log, offset):
    """The server's milliseconds by statement (the head of its text) that its log holds after
    `offset`, parse, bind and execute summed: {head: [ms, executions]}."""
    times = {}
    with open(log, encoding="utf-8", errors="replace") as f:
        f.seek(offset)
        for line in f:
            m = DURATION.search(line)
            if m:
                t = times.setdefault(" ".join(m.group(3).split())[:STATEMENT_HEAD], [0.0, 0])
                t[0] += float(m.group(1))
                t[1] += m.group(2) in ("execute", "statement")
    return times


def many_groups_title(layout, store, server_name):
    lay = LAYOUTS[layout]
    return (f"kim's removal of kim/big: {lay['folders']} folders of one {lay['name']} ({ROWS} chunks each, a group "
            f"a folder) beside {SHARED_ROWS} rows of another user's {lay['name']} files, store {store}, "
            f"{server_name}, {br.ROUNDS} rounds:")


def ratios(this, other):
    """This build's best and median wall over `other`'s, or None where either failed."""
    if any(g["failed"] for g in this + other):
        return None
    return (min(g["wall"] for g in this) / min(g["wall"] for g in other),
            statistics.median(g["wall"] for g in this) / statistics.median(g["wall"] for g in other))


def statement_summary(side, runs, folders):
    """Where a side's removal spent its time, by the server's statement log (medians over rounds)."""
    heads = sorted({h for g in runs for h in g["statements"]},
                   key=lambda h: -statistics.median(g["statements"].get(h, [0.0, 0])[0] for g in runs))
    served = statistics.median(sum(t[0] for t in g["statements"].values()) for g in runs)
    wall = statistics.median(g["wall"] for g in runs) * 1000
    print(f"    {side}: wall {wall:9.1f} ms, the server's statements {served:9.1f} ms "
          f"({served / folders:6.3f} ms a group), the rest {wall - served:9.1f} ms "
          f"({(wall - served) / folders:6.3f} ms a group: the client, round trips, the files):")
    for h in heads:
        ms = statistics.median(g["statements"].get(h, [0.0, 0])[0] for g in runs)
        executed = statistics.median(g["statements"].get(h, [0.0, 0])[1] for g in runs)
        print(f"      {ms:9.1f} ms {ms / folders:7.3f} ms a group {executed:6.0f} x  {h}")


def many_groups(sides, store_sides, env, docs, db, redis, log, server_name):
    """Case 2: each layout on either store, each side's every round kept; the ratios printed."""
    layouts = [name for name, lay in LAYOUTS.items() if lay["folders"]]
    cases = [(side, layout, store) for layout in layouts for store in STORES for side in store_sides[store]]

    def measure(case):
        side, layout, store = case
        fill_many_groups(docs, db, LAYOUTS[layout], STORES[store])
        offset = os.path.getsize(log) if STATEMENT_LOG else 0
        got = run_side(sides[side], env, redis, 'remove_documents(["big"], "kim")')
        got["failed"] = got["status"] != "success" or got["files"] != LAYOUTS[layout]["folders"]
        if STATEMENT_LOG:
            # The backend logs a statement's duration before it answers, so the log is complete here.
            got["statements"] = statement_times(log, offset)
        return got

    runs = rounds_of(br.ROUNDS, cases, measure, "many groups")
    table = []
    for layout in layouts:
        for store in STORES:
            print(many_groups_title(layout, store, server_name))
            names = store_sides[store]
            for side in names:
                got = runs[(side, layout, store)]
                files = sorted({g["files"] for g in got}, key=str)
                print(f"  {side:12s} best {min(g['wall'] for g in got):7.3f} s  median "
                      f"{statistics.median(g['wall'] for g in got):7.3f} s  cpu median "
                      f"{statistics.median(g['cpu'] for g in got):7.3f} s  files {', '.join(map(str, files))}"
                      + ("   FAILED (" + ", ".join(sorted({g["status"] for g in got})) + ")"
                         if any(g["failed"] for g in got) else ""))
            row = {}
            for side in names[1:]:
                row[side] = ratios(runs[("this build", layout, store)], runs[(side, layout, store)])
                if row[side] is None:
                    print(f"  against {side}: -")
                    continue
                best, median = row[side]
                aim = ""
                if STORES[store]:
                    aim = (f"   (aim: at most {AIM} x) -> "
                           + ("met" if best <= AIM and median <= AIM else "MISSED"))
                print(f"  against {side}: time ratio best {best:.3f} x, median {median:.3f} x{aim}")
            table.append((layout, store, row))
            if STATEMENT_LOG:
                print("  by the server's statement log (medians over the rounds):")
                for side in names:
                    statement_summary(side, runs[(side, layout, store)], LAYOUTS[layout]["folders"])
    baselines = list(sides)[1:]
    print(f"Many groups, {server_name}: this build / baseline, time ratio of the best and of the median of "
          f"{br.ROUNDS} rounds:")
    print(f"  {'layout':9s} {'store':17s}" + "".join(f" | {side:>9s} best median" for side in baselines)
          + f" | aim (indexed store: at most {AIM} x)")
    for layout, store, row in table:
        text = f"  {layout:9s} {store:17s}"
        for side in baselines:
            text += (f" | {row[side][0]:14.3f} {row[side][1]:6.3f}" if row.get(side)
                     else f" | {'not run' if side not in row else 'FAILED':>21s}")
        if STORES[store]:
            given = [r for r in row.values() if r]
            text += " | " + ("met" if given and all(b <= AIM and m <= AIM for b, m in given) else "MISSED")
        print(text)


def start_server():
    """The server BENCH_COST_SERVER names, with its store: (server, db, its log, its name)."""
    logged = "log_min_duration_statement = 0\n" if STATEMENT_LOG else ""
    if SERVER == "stock":
        server, db = br.stock_server()
        if logged:
            with open(os.path.join(server.data, "postgresql.conf"), "a", encoding="utf-8") as f:
                f.write(f"{logged}log_parameter_max_length = 0\n")
            server.restart()
    else:
        if not SERVER.isdigit():
            raise SystemExit(f"BENCH_COST_SERVER: not a server: {SERVER}")
        # log_parameter_max_length came with PostgreSQL 13; before it a statement's parameters
        # go to a line of their own, which the summary passes over.
        if logged and int(SERVER) >= 13:
            logged += "log_parameter_max_length = 0\n"
        older = br.older_server(int(SERVER), logged)
        if older is None:
            raise SystemExit(f"BENCH_COST_SERVER={SERVER}: no such server here")
        server, db = older
    db["sql"] = lambda q: br.dbtools.psql(q, db=db["name"], port=server.port, socket_dir=server.dir, timeout=3600)
    db["vector"] = br.vector_text(db)
    if SERVER != "stock":
        # Case 1 and 3 run beside the rows stock_server() holds.
        db["sql"]("DROP INDEX IF EXISTS document_embeddings_embedding_hnsw")
        br.fill_other_rows(db, db["vector"])
    shown = db["sql"]("SELECT current_setting('server_version') || ', work_mem ' || current_setting('work_mem') || "
                      "', shared_buffers ' || current_setting('shared_buffers') || ', max_locks_per_transaction ' "
                      "|| current_setting('max_locks_per_transaction') || ', ' || current_setting('server_version_num')")
    version, number = shown[0].rsplit(", ", 1)
    print(f"PostgreSQL {version}" + (", every statement's duration logged" if STATEMENT_LOG else ""), flush=True)
    db["major"] = int(number) // 10000
    return server, db, os.path.join(server.dir, "log"), f"PostgreSQL {db['major']} stock settings"


def main():
    work = tempfile.mkdtemp(prefix="bench-removal-cost-")
    try:
        sides = {"this build": br.this_build(work, os.environ.get("BENCH_COST_THIS"))}
        for commit in br.BASELINES:
            sides[commit] = br.baseline_py(commit)
        server, db, log, server_name = start_server()
        try:
            run_cases(work, sides, server, db, log, server_name)
        finally:
            server.remove()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_cases(work, sides, server, db, log, server_name):
    # Before PostgreSQL 14 such a baseline runs where its look needs no field counted from the end.
    store_sides = {store: [s for s in sides if STORES[store] or db["major"] >= 14 or s not in NEEDS_14]
                   for store in STORES}
    for store, names in store_sides.items():
        if len(names) < len(sides):
            print(f"store {store}: {', '.join(s for s in sides if s not in names)} not run on {server_name} "
                  "(its look needs PostgreSQL 14)", flush=True)
    redis = br.dbtools.RedisServer()
    try:
        home = os.path.join(work, "home")
        docs = os.path.join(work, "docs")
        os.makedirs(docs)
        br.make_home(home, br.make_test_models(work), br.dbtools.conf_text(db))
        env = dict(os.environ, **br.MODEL_ENV, HOME=home, RAG_DOCS_PATH=docs, PYTHONSAFEPATH="1")

        if 1 in CASES:
            cases = [(side, others, store) for store in STORES for side in store_sides[store]
                     for others in (0, USERS)]
            def names_case(case):
                fill_names(docs, db, case[1], STORES[case[2]])
                return run_side(sides[case[0]], env, redis, 'remove_documents(["big"], "kim")')
            best = best_of(br.ROUNDS, cases, names_case)
            for store in STORES:
                print(f"kim's removal of {NAMES} files ({ROWS} chunks each), {USERS} other users holding files of "
                      f"the same names ({USERS * NAMES * ROWS} rows) or none, store {store}, best of {br.ROUNDS}:")
                for side in store_sides[store]:
                    alone, shared = best[(side, 0, store)], best[(side, USERS, store)]
                    ratio = shared["wall"] / alone["wall"]
                    aim = ""
                    if side == "this build" and STORES[store]:
                        aim = "   (aim: at most 1.2 x) -> " + ("met" if ratio <= 1.2 else "MISSED")
                    print(f"  {side:12s} without {alone['wall']:7.3f} s  with {shared['wall']:7.3f} s  "
                          f"ratio {ratio:.3f} x{aim}" + ("" if alone["status"] == shared["status"] == "success"
                                                         else f"   FAILED ({alone['status']}, {shared['status']})"))
                for side in store_sides[store][1:]:
                    for others in (0, USERS):
                        ratio = best[("this build", others, store)]["wall"] / best[(side, others, store)]["wall"]
                        print(f"  against {side}, {'with' if others else 'without'} the other users' files: time "
                              f"ratio {ratio:.3f} x   (aim: at most 1.1 x) -> {'met' if ratio <= 1.1 else 'MISSED'}")

        if 2 in CASES:
            many_groups(sides, store_sides, env, docs, db, redis, log, server_name)

        for files in (FOLDER_SIZES if 3 in CASES else []):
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


if __name__ == "__main__":
    if 3 in CASES and FOLDER_SIZES and not os.path.exists(READS):
        raise SystemExit(f"{READS} is missing: build the tests first")
    main()
