#!/usr/bin/python3
"""Twenty ordinary searches over a real corpus, each timed against its model work.

The corpus is public text found on this machine: the copyright files of the
installed packages (/usr/share/doc/*/copyright), the common licences, and two
CSV files made from public data: the Unicode character names of the Basic
Multilingual Plane (from Python's unicodedata, several MB) and the installed
packages (/var/lib/dpkg/status). It is written once into WORK/corpus.

A run ingests the corpus through the batch command line (python3 -m
plugins.rag.docmill, as scripts/run does) into a fresh database with the
demo model, then asks the twenty questions through DocumentProcessor().search
with the embedding cache off. The model work of a search is the time the same
model takes to embed its question and the distinct texts it returns. Aim: no
search slower than AIM times its model work.

Run it against two builds to compare them (each run makes its own database
and HOME, so runs never mix):
    bench/embed/corpus_searches.py --build build --work /tmp/corpus
    bench/embed/corpus_searches.py --build /path/to/other/build --work /tmp/corpus
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import time
import unicodedata

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))

AIM = 2.0
CSV_BYTES = 2_500_000  # the Unicode table is cut here: a whole CSV file is one stored chunk
QUESTIONS = [
    "GNU General Public License version 3 conditions for conveying",
    "Apache License 2.0 grant of patent license",
    "MIT license permission notice shall be included",
    "BSD redistribution in binary form must reproduce the copyright notice",
    "disclaimer of warranty merchantability fitness for a particular purpose",
    "Mozilla Public License source code form",
    "GNU Lesser General Public License linking with the library",
    "public domain dedication no copyright",
    "OpenSSL exception to the license",
    "Debian packaging copyright holder",
    "HANGUL SYLLABLE GA code point",
    "LATIN SMALL LETTER A WITH ACUTE",
    "right-to-left Arabic letters bidirectional class",
    "CJK compatibility ideograph",
    "python3 package maintainer and version",
    "libc6 GNU C Library shared libraries",
    "PostgreSQL database server package",
    "오픈소스 라이선스 저작권 고지 조건",
    "소프트웨어 보증 부인 및 책임 제한",
    "유니코드 문자 이름 표",
]


def write_corpus(folder, most_docs):
    """The corpus folder: copyright files, licences and two CSV files."""
    if os.path.exists(os.path.join(folder, ".done")):
        return
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "copyright"))
    os.makedirs(os.path.join(folder, "licenses"))
    found = sorted(p for p in glob.glob("/usr/share/doc/*/copyright") if os.path.getsize(p) > 2048)
    for path in found[:most_docs]:
        name = os.path.basename(os.path.dirname(path))
        shutil.copyfile(path, os.path.join(folder, "copyright", name + ".txt"))
    for path in sorted(glob.glob("/usr/share/common-licenses/*")):
        if os.path.isfile(path):
            shutil.copyfile(path, os.path.join(folder, "licenses", os.path.basename(path) + ".txt"))
    with open(os.path.join(folder, "unicode_names.csv"), "w", encoding="utf-8") as f:
        f.write("code_point,character,name,category,bidirectional,east_asian_width,decomposition\n")
        for cp in range(0x20, 0x10000):
            if f.tell() > CSV_BYTES:
                break
            ch = chr(cp)
            name = unicodedata.name(ch, "")
            if not name or unicodedata.category(ch) in ("Cs", "Co"):
                continue
            shown = ch if ch.isprintable() and ch not in ',"' else ""
            f.write(f'U+{cp:04X},{shown},{name},{unicodedata.category(ch)},{unicodedata.bidirectional(ch)},'
                    f'{unicodedata.east_asian_width(ch)},"{unicodedata.decomposition(ch)}"\n')
    with open("/var/lib/dpkg/status", encoding="utf-8", errors="replace") as src, \
            open(os.path.join(folder, "packages.csv"), "w", encoding="utf-8") as f:
        f.write("package,version,section,installed_size,maintainer,description\n")
        for block in src.read().split("\n\n"):
            fields = {}
            for line in block.splitlines():
                if line and not line[0].isspace() and ":" in line:
                    k, v = line.split(":", 1)
                    fields[k] = v.strip().replace('"', "'")
            if "Package" in fields:
                f.write(",".join('"%s"' % fields.get(k, "") for k in
                                 ("Package", "Version", "Section", "Installed-Size", "Maintainer", "Description"))
                        + "\n")
    open(os.path.join(folder, ".done"), "w").close()


def demo_snapshot(work):
    make_models = os.path.join(ROOT, "tools", "model_fixtures", "make_models.py")
    models = os.path.join(work, "demo-model")
    snap = os.path.join(models, "models--docmill-demo--untrained-random-1024", "snapshots",
                        "0123456789abcdef0123456789abcdef01234567")
    if not os.path.exists(os.path.join(snap, "model.safetensors")):
        subprocess.run([sys.executable, make_models, models, "--demo"], check=True, stdout=subprocess.DEVNULL)
    return snap


def searches(snapshot, threads):
    """In the run's environment: the twenty searches, as JSON lines."""
    import asyncio
    import plugins.rag.docmill as docmill
    from benchkit import Quiet
    with Quiet():
        proc = docmill.DocumentProcessor()
        model = docmill.SentenceEmbeddingModel(snapshot, num_threads=threads)
    for q in QUESTIONS:
        os.environ["DOCMILL_EMBEDDING_CACHE_MB"] = "0"
        t0 = time.perf_counter()
        with Quiet():
            results = asyncio.run(proc.search(q, "all"))
        took = time.perf_counter() - t0
        texts = list(dict.fromkeys([q] + [r.get("content") or r.get("page_content") or "" for r in results]))
        t0 = time.perf_counter()
        with Quiet():
            for t in texts:
                model.embed_query(t)
        model_work = time.perf_counter() - t0
        longest = max(len(t) for t in texts)
        print(json.dumps({"question": q, "search_s": took, "model_s": model_work, "results": len(results),
                          "longest_text": longest}), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--work", default="/tmp/docmill-corpus-searches")
    ap.add_argument("--docs", type=int, default=300, help="copyright files taken at most")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--deadline", type=float, default=1800, help="seconds the twenty searches may take")
    ap.add_argument("--keep", action="store_true", help="keep the database and print how to search it again")
    ap.add_argument("--search-only", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.search_only:
        searches(args.search_only, args.threads)
        return 0
    import dbtools
    build = os.path.abspath(args.build)
    os.makedirs(args.work, exist_ok=True)
    corpus = os.path.join(args.work, "corpus")
    write_corpus(corpus, args.docs)
    snap = demo_snapshot(args.work)
    db = dbtools.create_database(1024, dbtools.CLIP_IMAGE_DIM, prefix="docmill_corpus_")
    home = os.path.join(args.work, "home-" + db["name"])
    os.makedirs(os.path.join(home, ".morvo"))
    with open(os.path.join(home, ".morvo", "morvo.conf"), "w", encoding="utf-8") as f:
        f.write(dbtools.conf_text(db))
    env = dict(os.environ, HOME=home, RAG_EMBEDDING_MODEL=snap, HF_ENDPOINT="http://127.0.0.1:9",
                  PYTHONPATH=os.path.join(build, "py") + ":" + os.path.join(os.path.dirname(build), "host"),
               PYTHONSAFEPATH="1")
    try:
        files = sum(len(fs) for _, _, fs in os.walk(corpus)) - 1
        print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
        print(f"build {build}: ingesting {files} files of {corpus} ...", flush=True)
        t0 = time.perf_counter()
        run = subprocess.run([sys.executable, "-m", "plugins.rag.docmill", corpus], env=env, capture_output=True,
                             text=True)
        ingest = time.perf_counter() - t0
        last = run.stdout.strip().splitlines()[-1] if run.stdout.strip() else "{}"
        summary = json.loads(last).get("summary", {}) if last.startswith("{") else {}
        print(f"ingested in {ingest:.0f} s, exit {run.returncode}: {summary}", flush=True)
        # Searches past the deadline are reported as not done.
        rows = []
        with subprocess.Popen([sys.executable, os.path.abspath(__file__), "--search-only", snap, "--threads",
                               str(args.threads)], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True) as child:
            deadline = time.monotonic() + args.deadline
            timer = __import__("threading").Timer(args.deadline, child.kill)
            timer.start()
            for line in child.stdout:
                if line.startswith("{"):
                    rows.append(json.loads(line))
                    print(f"  {rows[-1]['search_s']:8.2f} s  {rows[-1]['question']}", flush=True)
            timer.cancel()
        if len(rows) < len(QUESTIONS):
            print(f"only {len(rows)} of {len(QUESTIONS)} searches ended within {args.deadline} s "
                  f"({time.monotonic() - deadline + args.deadline:.0f} s); the next one ran for longer")
        if not rows:
            return 1
        print(f"\n{'search s':>9} {'model s':>8} {'ratio':>6} {'results':>7} {'longest':>9}  question")
        worst = 0.0
        for r in rows:
            ratio = r["search_s"] / r["model_s"] if r["model_s"] > 0 else float("inf")
            worst = max(worst, ratio)
            print(f"{r['search_s']:9.2f} {r['model_s']:8.2f} {ratio:6.2f} {r['results']:7d} {r['longest_text']:9d}"
                  f"  {r['question']}")
        print(f"\nslowest search {max(r['search_s'] for r in rows):.2f} s; "
              f"worst search / model work {worst:.2f}x (aim {AIM}x) {'held' if worst <= AIM else 'MISSED'}")
        print(subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
        return 0
    finally:
        if args.keep:
            print(f"kept database {db['name']}: HOME={home} RAG_EMBEDDING_MODEL={snap} "
                  f"{sys.executable} {os.path.abspath(__file__)} --search-only {snap}")
        else:
            dbtools.drop_database(db)


if __name__ == "__main__":
    sys.exit(main())
