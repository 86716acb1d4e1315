#!/usr/bin/python3
"""The batch command line as a user meets it, against baselines in the same run.

1. Import: `import plugins.rag.docmill` in a fresh interpreter against a bare
   interpreter start (aim: at most 3 times).
2. Ingestion: the command line (`python -m plugins.rag.docmill FOLDER`, the
   whole process: interpreter, load, discovery, model, every file, report) over
   500 generated files (text, markdown, code, CSV) against the same files
   through DocumentProcessor.process_document in one process that has already
   loaded the module, timed from its first file to its last (aim: at most 1.1
   times). Each side runs on a fresh database with the tiny generated model and
   a private Redis; the best of ROUNDS rounds counts, the side that goes
   first alternating from round to round.

Peak memory is each child's maximum resident set. Runs with temporary HOMEs.
"""
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

FILES = 500
IMPORT_ROUNDS = 9
ROUNDS = 3
IMPORT_AIM = 3.0
CLI_AIM = 1.1
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchkit import MODEL_ENV, ROOT, make_home, make_test_models  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
import dbtools  # noqa: E402

PYTHON = "/usr/bin/python3"

KO = ("수경재배", "양액", "배터리", "태양광", "충전", "시장", "고객", "분석", "전략", "계획", "보고서", "데이터")
EN = ("solar", "battery", "storage", "tide", "harbour", "market", "customer", "analysis", "report", "plan")

CLI_CHILD = """
import runpy, sys
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", {port}, 0)
sys.argv = ["docmill", {folder!r}]
runpy.run_module("plugins.rag.docmill", run_name="__main__", alter_sys=True)
"""

LOOP_CHILD = """
import os, resource, sys, time
import plugins.rag.docmill as d
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", {port}, 0)
paths = {paths!r}
p = d.DocumentProcessor()
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
start, cpu_start = time.perf_counter(), cpu()
results = [p.process_document(path) for path in paths]
elapsed, cpu_used = time.perf_counter() - start, cpu() - cpu_start
with open({out!r}, "w") as f:
    f.write("%r %r" % (elapsed, cpu_used))
"""


def words(rng, n):
    return " ".join(rng.choice(KO if rng.random() < 0.6 else EN) for _ in range(n))


def make_files(folder, rng):
    paths = []
    for i in range(FILES):
        kind = ("txt", "md", "py", "csv")[i % 4]
        path = os.path.join(folder, f"sub{i % 5}", f"doc_{i:03d}.{kind}")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == "txt":
            text = "\n\n".join(words(rng, rng.randint(30, 80)) + "." for _ in range(rng.randint(3, 8)))
        elif kind == "md":
            text = "\n\n".join(f"## {words(rng, 3)}\n\n{words(rng, rng.randint(30, 60))}." for _ in range(4))
        elif kind == "py":
            text = "\n\n".join(f"def f{k}(x):\n    \"\"\"{words(rng, 8)}\"\"\"\n    return x * {k} + {rng.randint(1, 99)}"
                               for k in range(rng.randint(4, 12)))
        else:
            text = "name,region,amount\n" + "\n".join(f"{rng.choice(EN)},{rng.choice(KO)},{rng.randint(1, 9999)}"
                                                      for _ in range(rng.randint(10, 40)))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text + "\n")
        paths.append(path)
    return paths


def run_child(argv, env, stdout=subprocess.DEVNULL):
    """Wall time, processor time (user + system) and peak resident memory (KiB) of one child process."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode()
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{argv[:3]} failed ({proc.returncode}): {err[-2000:]}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def flush_redis(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"*1\r\n$8\r\nFLUSHALL\r\n")
        s.recv(64)


def main():
    work = tempfile.mkdtemp(prefix="bench-cli-")
    base_env = dict(os.environ, **MODEL_ENV, PYTHONSAFEPATH="1")
    base_env["PYTHONPATH"] = os.environ.get("PYTHONPATH", f"{ROOT}/build/py:{ROOT}/host")
    dbs = {"cli": dbtools.create_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM),
           "loop": dbtools.create_database(dbtools.TEST_MODEL_DIM, dbtools.CLIP_IMAGE_DIM)}
    redis = dbtools.RedisServer()
    try:
        # 1. import against a bare start
        env = dict(base_env, HOME=os.path.join(work, "import-home"))
        os.makedirs(env["HOME"])
        bare, loaded, import_peak, bare_peak = [], [], 0, 0
        for _ in range(IMPORT_ROUNDS):
            t, _, m = run_child([PYTHON, "-c", "pass"], env)
            bare.append(t)
            bare_peak = max(bare_peak, m)
            t, _, m = run_child([PYTHON, "-c", "import plugins.rag.docmill"], env)
            loaded.append(t)
            import_peak = max(import_peak, m)
        b, l = statistics.median(bare), statistics.median(loaded)
        print(f"import of the module in a fresh interpreter (median of {IMPORT_ROUNDS})")
        print(f"  bare interpreter    {b * 1e3:8.1f} ms   peak {bare_peak / 1024:7.1f} MiB")
        print(f"  import docmill      {l * 1e3:8.1f} ms   peak {import_peak / 1024:7.1f} MiB")
        print(f"  ratio               {l / b:8.2f} x   (aim: at most {IMPORT_AIM:.1f} x) -> "
              f"{'met' if l / b <= IMPORT_AIM else 'MISSED'}")

        # 2. the command line against process_document in a loaded process
        models = make_test_models(work)
        docs = os.path.join(work, "docs")
        paths = make_files(docs, random.Random(11))
        homes = {side: make_home(os.path.join(work, side + "-home"), models, dbtools.conf_text(db))
                 for side, db in dbs.items()}
        best = {"cli": None, "loop": None}
        best_cpu = {"cli": None, "loop": None}
        peak = {"cli": 0, "loop": 0}
        stored = {}
        for round_no in range(ROUNDS):
            for side in (("cli", "loop") if round_no % 2 == 0 else ("loop", "cli")):
                dbtools.psql("TRUNCATE document_embeddings, chat_documents", db=dbs[side]["name"])
                flush_redis(redis.port)
                env = dict(base_env, HOME=homes[side])
                if side == "cli":
                    t, c, m = run_child([PYTHON, "-c", CLI_CHILD.format(port=redis.port, folder=docs)], env)
                else:
                    out = os.path.join(work, "loop-result")
                    _, _, m = run_child([PYTHON, "-c", LOOP_CHILD.format(port=redis.port, paths=paths, out=out)], env)
                    with open(out) as f:
                        t, c = (float(x) for x in f.read().split())
                best[side] = t if best[side] is None else min(best[side], t)
                best_cpu[side] = c if best_cpu[side] is None else min(best_cpu[side], c)
                peak[side] = max(peak[side], m)
                stored[side] = dbtools.psql("SELECT count(DISTINCT source) FROM document_embeddings",
                                            db=dbs[side]["name"])[0]
        if stored["cli"] != stored["loop"]:
            raise SystemExit(f"the two sides stored different files: {stored}")
        print(f"\ningestion of {FILES} files (text, markdown, code, CSV; tiny model), {stored['cli']} stored "
              f"(best of {ROUNDS})")
        print(f"  command line        {best['cli']:8.3f} s   cpu {best_cpu['cli']:7.3f} s   "
              f"peak {peak['cli'] / 1024:7.1f} MiB   (whole process)")
        print(f"  process_document    {best['loop']:8.3f} s   cpu {best_cpu['loop']:7.3f} s   "
              f"peak {peak['loop'] / 1024:7.1f} MiB   (loaded process, first file to last)")
        ratio = best["cli"] / best["loop"]
        cpu_ratio = best_cpu["cli"] / best_cpu["loop"]
        print(f"  ratio               {ratio:8.2f} x   (aim: at most {CLI_AIM:.1f} x) -> "
              f"{'met' if ratio <= CLI_AIM else 'MISSED'}")
        # Processor time of the process alone: steadier than wall time on a busy
        # machine (the database server's share is left out on both sides).
        print(f"  ratio of cpu time   {cpu_ratio:8.2f} x   (aim: at most {CLI_AIM:.1f} x) -> "
              f"{'met' if cpu_ratio <= CLI_AIM else 'MISSED'}")
    finally:
        redis.stop()
        for db in dbs.values():
            dbtools.drop_database(db)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
