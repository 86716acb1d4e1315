#!/usr/bin/python3
"""What the index on the source alone costs the ingestion: the rows of
BENCH_SOURCE_INDEX_DOCUMENTS documents (default 1,000; ROWS chunks each, at
the text model's 1,024 dimensions) written as the ingestion writes them, one
transaction a document (its previous rows deleted by owner and source, then
one multi-row INSERT), into the table host/schema.sql makes, HNSW index
included, with and without the source index. Both tables are filled in the
same run, the side that goes first alternating; the best of ROUNDS counts.
"""
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests", "py"))
import dbtools  # noqa: E402

DOCUMENTS = int(os.environ.get("BENCH_SOURCE_INDEX_DOCUMENTS", "1000"))
ROWS = 4
DIM = 1024
ROUNDS = int(os.environ.get("BENCH_SOURCE_INDEX_ROUNDS", "3"))


def script(table):
    rnd = random.Random(7)
    out = []
    for d in range(DOCUMENTS):
        source = f"/library/kim/folder{d % 50}/doc{d:06d}.txt"
        values = []
        for c in range(ROWS):
            vector = "[" + ",".join(f"{rnd.random():.4f}" for _ in range(DIM)) + "]"
            values.append(f"('d{d}_{c}', 'doc{d:06d}.txt', {c}, 'text {d} {c}', '{vector}', 'kim', '{source}')")
        out.append(f"BEGIN; DELETE FROM {table} WHERE user_id = 'kim' AND source = '{source}'; "
                   f"INSERT INTO {table} (doc_id, filename, chunk_index, chunk_text, embedding, user_id, source) "
                   f"VALUES {', '.join(values)}; COMMIT;")
    return "\n".join(out) + "\n"


def main():
    db = dbtools.create_database(DIM, 512)
    try:
        sides = {"with the source index": "with_index", "without it": "without_index"}
        for table in sides.values():
            dbtools.psql(f"CREATE TABLE {table} (LIKE document_embeddings INCLUDING ALL)", db=db["name"])
        indexes = dbtools.psql("SELECT indexname FROM pg_indexes WHERE tablename = 'without_index' "
                               "AND indexdef LIKE '%(source)'", db=db["name"])
        for name in indexes:
            dbtools.psql(f"DROP INDEX {name}", db=db["name"])
        best = {}
        for r in range(ROUNDS):
            for name, table in (list(sides.items()) if r % 2 == 0 else list(sides.items())[::-1]):
                dbtools.psql(f"TRUNCATE {table}", db=db["name"])
                text = script(table)
                start = time.perf_counter()
                dbtools.psql(None, db=db["name"], stdin=text, timeout=3600)
                took = time.perf_counter() - start
                best[name] = min(best.get(name, took), took)
        print(f"Ingestion's writes of {DOCUMENTS} documents ({ROWS} chunks of {DIM} dimensions each), best of {ROUNDS}:")
        for name in sides:
            print(f"  {name:24s} {best[name]:8.3f} s")
        ratio = best["with the source index"] / best["without it"]
        print(f"  time ratio {ratio:.3f} x (aim: at most 1.05 x) -> {'met' if ratio <= 1.05 else 'MISSED'}")
    finally:
        dbtools.drop_database(db)


if __name__ == "__main__":
    main()
