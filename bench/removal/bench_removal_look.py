#!/usr/bin/python3
"""What a removal's look for a group's rows costs on a store without the
reversed source's index (a store made by an earlier version), where one
statement reads the whole table for each group (up to 200 documents of one
folder), against older builds measured in the same run, on a private
PostgreSQL server.

Each child is a fresh interpreter of its own build that makes one removal,
called as a user calls it; the table holds ROWS chunks a document, filled by
SQL without the HNSW index. Shapes (BENCH_LOOK_SHAPES picks letters, default
all), each case at the table sizes given:
  A  kim's 200 files directly under his folder (kim/docNNNNNN.txt), in a
     library that is mostly his (files under kim/sub<i % 500>/, 20,000
     rows of lee's), removed by remove_documents([<names>], "kim");
     220,800 and 1,000,800 rows;
  B  200 files directly under the library's root, the rest as in A,
     removed by remove_documents([<names>], all_users=True); both sizes;
  C  one of A's 200 files, remove_documents(["doc000000.txt"], "kim");
     both sizes;
  D  B's 200 files in a small store (2,000 rows in all);
  E  groups that only part of the table's rows can belong to: a folder
     kim/big of 200 files (both sizes) and of 1,000 (five groups), a tree
     of 200 one-file folders kim/tree/fNNN/doc.txt, and 200 folders of one
     name kim/big/pNNNN/index.md beside 100,000 rows of lee's index.md
     files (a group a folder), each removed by remove_documents([<folder>],
     "kim"); 220,800 rows;
  F  A in a library kept under a folder named kim (<work>/kim/docs), so
     that every source holds the name of kim's folder; both sizes.
Every child starts from the same table: what the previous removal took (its
group's rows, its files) is put back, VACUUM (ANALYZE) run and the row count
checked before it.

Measured per child: the look as the server timed it (the parse, bind and
execute durations that log_min_duration_statement = 0 writes to the server's
log, summed over the statements starting LOOK that the child's removal sent;
the removal's statements are not changed by it), and the whole removal as its
caller waited for it (wall in the child, from the call to its return). A
removal that does not answer "success" with every file removed is FAILED.
The sides take turns, the order reversed every other round, over ROUNDS
rounds (BENCH_LOOK_ROUNDS, default 5); each case reports the median over the
rounds of the round's ratio this build / baseline, for the look and for the
removal.

Baselines: BENCH_LOOK_BASELINES (default 13211e6,7d83706), built as
bench_removal.py builds them:
  13211e6  the look by each source's last field before the look on servers
           before PostgreSQL 14; aim: this build's look and removal at most
           1.1x its own in every case;
  7d83706  the look on the reversed source's first field, cut by the
           group's shared folder (2-4.5x 13211e6's look in some cases):
           ratios printed.
"This build" is a copy of build/py taken at the start (the time of its
module is printed), so a rebuild during the run does not mix two builds;
BENCH_LOOK_THIS names another staged import folder.

Server settings: BENCH_LOOK_SETTINGS (default stock,project):
  stock    bench_removal.stock_server()'s server: initdb's defaults (work_mem
           4 MB, shared_buffers 128 MB, max_parallel_workers_per_gather 2),
           max_connections 100, max_locks_per_transaction 64;
  project  the same server with what `scripts/services memory-conf` prints;
  13       PostgreSQL 13 (tests/py/older_servers.py, where its server is
           installed) with stock settings, on its store without pgvector
           (vectors as real[]; the removal never reads them); 13211e6 is not
           run there, its look taking a field counted from the end, which
           needs PostgreSQL 14.
A run at stock settings takes about 11 minutes at 3 rounds; the default (5 rounds,
stock and project) about 40, on top of the baselines' first build.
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
# stock_server() fills rows of its own; every case here fills the table it needs.
os.environ["BENCH_REMOVAL_OTHER_ROWS"] = "0"
import bench_removal as br  # noqa: E402
import bench_removal_cost as brc  # noqa: E402

ROWS = 4
ROUNDS = int(os.environ.get("BENCH_LOOK_ROUNDS", "5"))
BASELINES = [c for c in os.environ.get("BENCH_LOOK_BASELINES", "13211e6,7d83706").split(",") if c]
AIMED_AT = "13211e6"
# Baselines whose look takes a field counted from the end, which servers before 14 refuse.
NEEDS_14 = {"13211e6"}
AIM = 1.1
SETTINGS = [s for s in os.environ.get("BENCH_LOOK_SETTINGS", "stock,project").split(",") if s]
SHAPES = os.environ.get("BENCH_LOOK_SHAPES", "ABCDEF").upper()
LOOK = "WITH k AS (SELECT * FROM unnest("
THIS = "this build"
SMALL, LARGE = 220_800, 1_000_800
LEE_ROWS = 20_000
LEE_INDEX_ROWS = 100_000
# The log's line for each phase of a statement sent by the extended protocol
# (and for a simple query's whole statement).
DURATION = re.compile(r"LOG:\s+duration: ([0-9.]+) ms\s+(parse|bind|execute|statement)(?: [^:]*)?: (.*)$")

def names(n):
    return [f"doc{i:06d}.txt" for i in range(n)]


def case(shape, title, size, group, call, library="docs", kept=(), lee="other"):
    """A case: `group` (paths below the library's root, kim's) is what the removal `call` takes,
    `kept` kim's files it leaves; kim's files under sub-folders fill the table to `size` rows beside
    lee's (LEE_ROWS rows of other files, or LEE_INDEX_ROWS of index.md files)."""
    lee_rows = LEE_INDEX_ROWS if lee == "index" else LEE_ROWS
    if size < 10_000:
        lee_rows = 200
    filler = size - ROWS * (len(group) + len(kept)) - lee_rows
    assert filler >= 0 and filler % ROWS == 0, (shape, size)
    return {"shape": shape, "title": title, "size": size, "group": list(group), "kept": list(kept),
            "call": call, "library": library, "lee": (lee, lee_rows), "filler": filler // ROWS,
            "files": len(group), "label": f"{shape} {title}, {size:,} rows"}


def cases():
    under_kim = ["kim/" + n for n in names(200)]
    out = []
    for size in (SMALL, LARGE):
        out.append(case("A", "kim's 200 files under his folder", size, under_kim,
                        f"remove_documents({json.dumps(names(200))}, \"kim\")"))
    for size in (SMALL, LARGE):
        out.append(case("B", "200 files under the root, every owner", size, names(200),
                        f"remove_documents({json.dumps(names(200))}, all_users=True)"))
    for size in (SMALL, LARGE):
        out.append(case("C", "one of kim's files under his folder", size, under_kim[:1],
                        'remove_documents(["doc000000.txt"], "kim")', kept=under_kim[1:]))
    out.append(case("D", "200 files under the root of a small store", 2_000, names(200),
                    f"remove_documents({json.dumps(names(200))}, all_users=True)"))
    for size in (SMALL, LARGE):
        out.append(case("E", "kim/big of 200 files", size, ["kim/big/" + n for n in names(200)],
                        'remove_documents(["big"], "kim")'))
    out.append(case("E", "kim/big of 1,000 files", SMALL, ["kim/big/" + n for n in names(1000)],
                    'remove_documents(["big"], "kim")'))
    out.append(case("E", "kim/tree of 200 one-file folders", SMALL,
                    [f"kim/tree/f{i:03d}/doc.txt" for i in range(200)], 'remove_documents(["tree"], "kim")'))
    out.append(case("E", "200 kim/big/pNNNN/index.md beside lee's", SMALL,
                    [f"kim/big/p{i:04d}/index.md" for i in range(200)], 'remove_documents(["big"], "kim")',
                    lee="index"))
    for size in (SMALL, LARGE):
        out.append(case("F", "A in a library under a folder kim", size, under_kim,
                        f"remove_documents({json.dumps(names(200))}, \"kim\")", library="kim/docs"))
    return [c for c in out if c["shape"] in SHAPES]


class Store:
    """A server's store and the table state its last child left."""

    def __init__(self, setting, server, db, work, models):
        self.setting, self.server, self.db, self.work = setting, server, db, work
        self.log = os.path.join(server.dir, "log")
        home = os.path.join(work, f"home-{setting}")
        br.make_home(home, models, br.dbtools.conf_text(db))
        self.home = home
        kind = self.sql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                        "WHERE attrelid = 'document_embeddings'::regclass AND attname = 'embedding'")[0]
        values = ",".join(["0.1"] * br.dbtools.TEST_MODEL_DIM)
        self.vector = f"[{values}]" if kind.startswith("vector") else "{" + values + "}"
        shown = self.sql("SELECT current_setting('server_version') || ', shared_buffers ' || "
                         "current_setting('shared_buffers') || ', work_mem ' || current_setting('work_mem') || "
                         "', max_parallel_workers_per_gather ' || current_setting('max_parallel_workers_per_gather')")
        print(f"[{setting}] PostgreSQL {shown[0]}", flush=True)
        self.base = None
        self.listed = None
        self.current = None

    def sql(self, script):
        return br.dbtools.psql(None, db=self.db["name"], port=self.server.port, socket_dir=self.server.dir,
                               stdin=script, timeout=3600)

    def rows_sql(self, root, docs, prefix):
        """An INSERT of the rows of kim's documents `docs` (paths below `root`)."""
        listed = ",".join(f"'{d}'" for d in docs)
        return ("INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
                f"embedding) SELECT '{prefix}' || n || '_' || c, regexp_replace(p, '^.*/', ''), c, 'text', 'kim', "
                f"'{root}/' || p, '{self.vector}' FROM unnest(ARRAY[{listed}]::text[]) WITH ORDINALITY AS t(p, n), "
                f"generate_series(1, {ROWS}) c;\n")

    def gone_sql(self, root, docs):
        listed = ",".join(f"'{root}/{d}'" for d in docs)
        return f"DELETE FROM document_embeddings WHERE source = ANY(ARRAY[{listed}]::text[]);\n"

    def fill_base(self, c, root):
        """The rows no removal takes: kim's files in sub-folders and lee's, by SQL."""
        lee, lee_rows = c["lee"]
        if lee == "index":
            lee_source, lee_name = f"'{root}/lee/p' || lpad(f::text, 5, '0') || '/index.md'", "'index.md'"
        else:
            lee_source, lee_name = f"'{root}/lee/other' || f || '.txt'", "'other' || f || '.txt'"
        self.sql("TRUNCATE document_embeddings, chat_documents;\n"
                 "DROP INDEX IF EXISTS document_embeddings_source_reversed;\n"
                 "DROP INDEX IF EXISTS document_embeddings_embedding_hnsw;\n"
                 "INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
                 "embedding) SELECT 'n' || f || '_' || c, 'note' || f || '.txt', c, 'text', 'kim', "
                 f"'{root}/kim/sub' || (f % 500) || '/note' || f || '.txt', '{self.vector}' "
                 f"FROM generate_series(1, {c['filler']}) f, generate_series(1, {ROWS}) c;\n"
                 "INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, user_id, source, "
                 f"embedding) SELECT 'o' || f || '_' || c, {lee_name}, c, 'text', 'lee', {lee_source}, "
                 f"'{self.vector}' FROM generate_series(1, {lee_rows // ROWS}) f, generate_series(1, {ROWS}) c;\n")

    def prepare(self, c):
        """The table and files of case `c` as every child of it starts: what the previous child's
        removal took put back."""
        root = os.path.join(self.work, c["library"])
        base = (c["library"], c["filler"], c["lee"])
        script = ""
        if base != self.base:
            print(f"  filling {c['size']:,} rows for {c['label']}", flush=True)
            self.fill_base(c, root)
            self.base, self.listed, self.current = base, None, None
        if self.current is not c:
            if self.listed:
                script += self.gone_sql(*self.listed)
            if c["kept"]:
                script += self.rows_sql(root, c["kept"], "k")
            self.listed = (root, c["kept"] + c["group"])
            self.current = c
        else:
            script += self.gone_sql(root, c["group"])
        script += self.rows_sql(root, c["group"], "g")
        self.sql(script)
        self.sql("VACUUM (ANALYZE) document_embeddings")
        shutil.rmtree(root, ignore_errors=True)
        for path in c["kept"] + c["group"]:
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(f"문서 {path}\n")
        count = int(self.sql("SELECT count(*) FROM document_embeddings")[0])
        if count != c["size"]:
            raise SystemExit(f"{c['label']}: the table holds {count} rows before a child, not {c['size']}")
        return root

    def looks_since(self, offset):
        """(milliseconds, statements) of the look's statements logged after `offset`."""
        total, executed = 0.0, 0
        with open(self.log, encoding="utf-8", errors="replace") as f:
            f.seek(offset)
            for line in f:
                m = DURATION.search(line)
                if m and m.group(3).startswith(LOOK):
                    total += float(m.group(1))
                    executed += m.group(2) in ("execute", "statement")
        return total, executed

    def run(self, c, py, redis):
        root = self.prepare(c)
        offset = os.path.getsize(self.log)
        env = dict(os.environ, **br.MODEL_ENV, HOME=self.home, RAG_DOCS_PATH=root, PYTHONSAFEPATH="1")
        got = brc.run_side(py, env, redis, c["call"])
        # The backend logs a statement's duration before it answers, so the log is complete here.
        got["look"], got["looks"] = self.looks_since(offset)
        got["failed"] = got["status"] != "success" or got["files"] != c["files"]
        return got


def settings_text(setting):
    """What the private server's postgresql.conf gets for `setting`, beside the statements' log."""
    text = "log_min_duration_statement = 0\nlog_parameter_max_length = 0\n"
    if setting == "project":
        text += subprocess.run([os.path.join(br.ROOT, "scripts", "services"), "memory-conf"], check=True,
                               capture_output=True, text=True).stdout
    return text


def configure(server, setting):
    with open(os.path.join(server.data, "postgresql.conf"), "a", encoding="utf-8") as f:
        f.write(f"# bench_removal_look: {setting}\n{settings_text(setting)}")
    server.restart()


def verdict(values):
    return "-" if not values else ("met" if statistics.median(values) <= AIM else "MISSED")


def ratio_line(label, values):
    if not values:
        return f"{label} -"
    return f"{label} {statistics.median(values):6.3f} x"


def measure(store, c, sides, redis, summary):
    order = list(sides)
    got = {n: [] for n in order}
    for r in range(ROUNDS):
        for name in (order if r % 2 == 0 else order[::-1]):
            b = store.run(c, sides[name], redis)
            got[name].append(b)
            print(f"  [{store.setting}] {c['label']}, round {r + 1}, {name:10s}: look {b['look']:9.1f} ms "
                  f"({b['looks']} statements), removal {b['wall']:7.3f} s"
                  + (f"   FAILED ({b['status']}, {b['files']} files)" if b["failed"] else ""), flush=True)
    print(f"{c['label']}, {store.setting} settings, medians over {ROUNDS} rounds:", flush=True)
    for name in order:
        runs = got[name]
        print(f"  {name:10s} look {statistics.median(x['look'] for x in runs):9.1f} ms, removal "
              f"{statistics.median(x['wall'] for x in runs):7.3f} s"
              + ("   FAILED" if any(x["failed"] for x in runs) else ""), flush=True)
    row = {}
    for name in order[1:]:
        pairs = [(t, o) for t, o in zip(got[THIS], got[name]) if not t["failed"] and not o["failed"]]
        looks = [t["look"] / o["look"] for t, o in pairs if o["look"] > 0 and t["looks"] and o["looks"]]
        walls = [t["wall"] / o["wall"] for t, o in pairs]
        row[name] = (looks, walls, len(pairs) < ROUNDS)
        text = f"  against {name}: {ratio_line('look', looks)}, {ratio_line('removal', walls)}"
        if name == AIMED_AT:
            text += f"   (aim: at most {AIM} x) -> look {verdict(looks)}, removal {verdict(walls)}"
        if len(pairs) < ROUNDS:
            text += f"   FAILED in {ROUNDS - len(pairs)} rounds"
        print(text, flush=True)
    summary.append((store.setting, c, row))


def table(summary):
    print(f"\nMedians over {ROUNDS} rounds of this build / baseline (look as the server timed it, removal as its "
          "caller waited):", flush=True)
    head = f"  {'settings':8s} {'case':62s}"
    for name in BASELINES:
        head += f" | {name + ' look':>13s} {'removal':>8s}"
    print(head + f" | against {AIMED_AT} (aim: at most {AIM} x)")
    for setting, c, row in summary:
        text = f"  {setting:8s} {c['label']:62s}"
        aim = ""
        for name in BASELINES:
            if name not in row:
                text += f" | {'not run':>13s} {'':>8s}"
                continue
            looks, walls, failed = row[name]
            look = f"{statistics.median(looks):.3f}" if looks else "-"
            wall = f"{statistics.median(walls):.3f}" if walls else "-"
            text += f" | {look:>13s} {wall:>8s}"
            if name == AIMED_AT:
                aim = f"look {verdict(looks)}, removal {verdict(walls)}" + aim
            if failed:
                aim += f" ({name} FAILED)"
        print(text + " | " + aim, flush=True)


def main():
    work = tempfile.mkdtemp(prefix="bench-removal-look-")
    started = time.time()
    try:
        sides = {THIS: br.this_build(work, os.environ.get("BENCH_LOOK_THIS"))}
        for commit in BASELINES:
            sides[commit] = br.baseline_py(commit)
        models = br.make_test_models(work)
        redis = br.dbtools.RedisServer()
        summary = []
        try:
            chosen = cases()
            current = [s for s in SETTINGS if s in ("stock", "project")]
            if current:
                server, db = br.stock_server()
                try:
                    for setting in current:
                        configure(server, setting)
                        store = Store(setting, server, db, work, models)
                        for c in chosen:
                            measure(store, c, sides, redis, summary)
                finally:
                    server.remove()
            for setting in SETTINGS:
                if setting in ("stock", "project"):
                    continue
                if not setting.isdigit():
                    raise SystemExit(f"BENCH_LOOK_SETTINGS: unknown setting {setting}")
                older = br.older_server(int(setting), settings_text("stock"))
                if older is None:
                    continue
                server, db = older
                runnable = {n: py for n, py in sides.items() if int(setting) >= 14 or n not in NEEDS_14}
                if len(runnable) < len(sides):
                    print(f"PostgreSQL {setting}: {', '.join(n for n in sides if n not in runnable)} not run "
                          "(its look needs PostgreSQL 14)", flush=True)
                try:
                    store = Store(setting, server, db, work, models)
                    for c in chosen:
                        measure(store, c, runnable, redis, summary)
                finally:
                    server.remove()
        finally:
            redis.stop()
        table(summary)
        print(f"({(time.time() - started) / 60:.1f} minutes)", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
