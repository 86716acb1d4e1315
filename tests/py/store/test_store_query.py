"""Similarity query against the real server: order, distances, filters, index scans."""
import random

import pytest

import dbtools
import old_pgvector


@pytest.fixture
def store(db):
    import plugins.rag.docmill as docmill
    return docmill.get_global_postgresql()[1]


def literal(v):
    return "[" + ",".join(repr(x) for x in v) + "]"


def test_order_and_distances_equal_pgvectors_own(db, store):
    rng = random.Random(7)
    vectors = [[rng.uniform(-1, 1) for _ in range(EMBEDDING_DIM)] for _ in range(30)]
    metas = [{"chunk_index": i, "n": i} for i in range(30)]
    assert store.add([f"d{i}" for i in range(30)], [f"text {i}" for i in range(30)], metas, vectors)
    q = [rng.uniform(-1, 1) for _ in range(EMBEDDING_DIM)]
    got = store.query(query_embeddings=[q, vectors[0]], n_results=7)
    assert list(got) == ["documents", "metadatas", "distances"]
    expected = db["sql"](f"SELECT chunk_text, embedding <=> '{literal(q)}' FROM document_embeddings "
                         f"ORDER BY 2 LIMIT 7")
    assert got["documents"][0] == [e.split("|")[0] for e in expected]
    for d, e in zip(got["distances"][0], expected):
        assert d == pytest.approx(float(e.split("|")[1]), abs=1e-12)
    assert all(m["keyword_score"] == 0.0 and list(m)[-1] == "keyword_score" for m in got["metadatas"][0])


def test_filters(db, store):
    rows = [("a", "u1", "/docs/plan_100%.pdf", "2024-03-01"),
            ("b", "u1", "/docs/planX100a.pdf", "2024-03-02"),
            ("c", "u2", "/docs/plan_100%.pdf", "2024-03-03T10:00:00"),
            ("d", "u3", "C:\\docs\\w.pdf", None)]
    metas = [{"user_id": u, "source": s, **({"modification_date": m} if m else {})} for _, u, s, m in rows]
    assert store.add([r[0] for r in rows], [r[0] for r in rows], metas, [vec(1, i) for i in range(4)])

    def docs(**kw):
        return sorted(store.query(query_embeddings=[vec(1)], n_results=10, **kw)["documents"][0])

    assert docs(where={"user_id": "u1"}) == ["a", "b"]
    assert docs(where={"user_id": {"$in": ["u2", "u3"]}}) == ["c", "d"]
    assert docs(where={"user_id": {"$in": []}}) == []
    assert docs(where={"user_id": None}) == []
    # A file name matches as a substring; its "%" and "_" are plain characters.
    assert docs(where={"source": "plan_100%"}) == ["a", "c"]
    assert docs(where={"source": "PLAN_100%"}) == []
    assert docs(where={"source": "/docs/plan_100%.pdf", "user_id": "u2"}) == ["c"]
    assert docs(where={"source": "C:\\docs\\w.pdf"}) == ["d"]
    assert docs(where={"source": {"$in": ["C:\\docs\\w.pdf", "/docs/planX100a.pdf"]}}) == ["b", "d"]
    assert docs(where={"modification_date": "2024-03-03"}) == ["c"]
    assert docs(where={"date_from": "2024-03-02"}) == ["a", "b", "c", "d"]
    assert docs(filters={"date_from": "2024-03-02"}) == ["b", "c"]
    assert docs(filters={"date_from": "2024-03-01", "date_to": "2024-03-02", "user_id": "u2"}) == ["a", "b"]
    assert docs(filters={"date_from": ""}) == ["a", "b", "c", "d"]


@pytest.mark.parametrize("case", ["flat list", "empty list", "wrong dimension", "user list", "source number"])
def test_query_failures_answer_the_empty_result(db, store, capfd, case):
    kwargs = {
        "flat list": {"query_embeddings": vec(1)},  # its first item is a number, not a vector
        "empty list": {"query_embeddings": []},
        "wrong dimension": {"query_embeddings": [[1.0, 2.0]]},
        "user list": {"query_embeddings": [vec(1)], "where": {"user_id": ["u1"]}},
        "source number": {"query_embeddings": [vec(1)], "where": {"source": 5}},
    }[case]
    assert store.add(["a"], ["t"], [{"user_id": "u1"}], [vec(1)])
    capfd.readouterr()
    assert store.query(**kwargs) == {"documents": [[]], "metadatas": [[]], "distances": [[]]}
    assert "PostgreSQL 벡터 검색 실패: " in capfd.readouterr().out


def test_image_mode_ranks_by_mixed_score(db, store):
    # text similarity 0.8, no image (0.56) ranks below 0.6 text + 0.5 image (0.57).
    def unit(cos):
        return [cos, (1 - cos * cos) ** 0.5] + [0.0] * (EMBEDDING_DIM - 2)
    img_q = [1.0, 0.0, 0.0, 0.0]
    assert store.add(["no-image"], ["n"], [{"x": 1}], [unit(0.8)])
    assert store.add(["image"], ["i"], [{}], [unit(0.6)], image_embeddings=[[0.5, 0.75 ** 0.5, 0.0, 0.0]])
    got = store.query([vec(1)], n_results=5, include_image_search=True, image_query_embedding=img_q)
    assert got["documents"] == [["i", "n"]]
    assert got["distances"][0] == pytest.approx([0.4, 0.2])
    assert got["image_distances"][0] == pytest.approx([0.5, 1.0])
    assert got["metadatas"] == [[{}, {"x": 1}]]
    assert "image_distances" not in store.query([vec(1)], include_image_search=True, image_query_embedding=[])


def test_rare_filter_still_fills_n_results_through_the_index(db, store):
    rng = random.Random(3)
    n = 4000
    ids, docs, metas, vecs = [], [], [], []
    for i in range(n):
        rare = i % 100 == 0  # 1% of the rows
        ids.append(f"r{i}")
        docs.append(f"chunk {i}")
        metas.append({"user_id": "rare" if rare else "common",
                      "modification_date": "2024-06-01" if rare else "2023-01-01"})
        vecs.append([rng.gauss(0, 1) for _ in range(EMBEDDING_DIM)])
    for start in range(0, n, 500):
        assert store.add(ids[start:start + 500], docs[start:start + 500], metas[start:start + 500],
                         vecs[start:start + 500])
    db["sql"]("ANALYZE document_embeddings")
    q = [rng.gauss(0, 1) for _ in range(EMBEDDING_DIM)]
    # The date filter has no index of its own, so the nearest-neighbour index
    # serves the query and must keep scanning past rejected rows.
    plan = "\n".join(db["sql"](
        f"EXPLAIN SELECT doc_id FROM document_embeddings WHERE embedding IS NOT NULL AND "
        f"CAST(metadata->>'modification_date' AS date) >= '2024-06-01' "
        f"ORDER BY embedding <=> '{literal(q)}' LIMIT 10"))
    assert "document_embeddings_embedding_hnsw" in plan
    got = store.query([q], n_results=10, filters={"date_from": "2024-06-01"})
    assert len(got["documents"][0]) == 10
    exact = db["sql"](f"SELECT chunk_text FROM document_embeddings WHERE metadata->>'user_id' = 'rare' "
                      f"ORDER BY embedding <=> '{literal(q)}' LIMIT 10")
    assert got["documents"][0] == exact
    assert len(store.query([q], n_results=25, where={"user_id": "rare"})["documents"][0]) == 25


def test_bigram_index_serves_short_substring_tests(db, store):
    texts = ["사업 계획서의 시장 분석", "경쟁사 현황과 시장", "Market SIZE analysis", "무관한 내용"]
    assert store.add([f"k{i}" for i in range(4)], texts, [{} for _ in texts], [vec(1, i) for i in range(4)])

    def search(keyword, plan=False):
        sql = (f"{'EXPLAIN ' if plan else ''}SELECT chunk_text FROM document_embeddings "
               f"WHERE text_bigrams(chunk_text) @> text_bigrams('{keyword}') AND chunk_text ILIKE '%{keyword}%' "
               f"ORDER BY doc_id")
        if plan:
            return "\n".join(db["sql"]("SET enable_seqscan = off; " + sql))
        return db["sql"](sql)

    assert search("시장") == [texts[0], texts[1]]
    assert search("size ana") == [texts[2]]
    assert search("장 분") == [texts[0]]
    assert search("계획서") == [texts[0]]
    assert search("없는말") == []
    assert "document_embeddings_chunk_text_bigrams" in search("시장", plan=True)


def test_a_wrapper_without_pool_reads_on_one_kept_connection(db, store):
    import plugins.rag.docmill as docmill
    assert store.add(["k1"], ["kept"], [{"chunk_index": 0}], [vec(1)])
    sessions = ("SELECT pid FROM pg_stat_activity WHERE usename = current_setting('role', true) "
                "OR usename = '%s' ORDER BY backend_start" % db["user"])
    before = set(db["sql"](sessions))
    w = docmill.PostgreSQLWrapper()
    for _ in range(4):
        assert w.query(query_embeddings=[vec(1)], n_results=3)["documents"] == [["kept"]]
        assert w.get(ids=["k1"])["documents"] == ["kept"]
    opened = [p for p in db["sql"](sessions) if p not in before]
    assert len(opened) == 1  # one session for all eight reads
    # A kept connection that died in between is replaced, and the read still answers.
    db["sql"]("SELECT pg_terminate_backend(%s)" % opened[0])
    assert w.query(query_embeddings=[vec(1)], n_results=3)["documents"] == [["kept"]]
    assert w.get(ids=["k1"])["documents"] == ["kept"]


def test_a_pooled_read_whose_connection_died_is_answered_on_a_fresh_one(db, store):
    # The read uses the pooled connection without a test of its own: the
    # read itself finds it dead and runs once more on a tested connection.
    assert store.add(["p1"], ["pooled"], [{"chunk_index": 0}], [vec(1)])
    assert store.query(query_embeddings=[vec(1)], n_results=3)["documents"] == [["pooled"]]
    for read in ("query", "get"):
        db["sql"]("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '%s'" % db["user"])
        if read == "query":
            assert store.query(query_embeddings=[vec(1)], n_results=3)["documents"] == [["pooled"]]
        else:
            assert store.get(ids=["p1"])["documents"] == ["pooled"]
    # A query that fails for another reason (a vector of the wrong width) answers nothing.
    assert store.query(query_embeddings=[[1.0, 2.0]], n_results=3)["documents"] == [[]]


@pytest.fixture(scope="module")
def pgvector_074():
    """A private PostgreSQL 15 server with pgvector 0.7.4 (see old_pgvector), for this module's tests."""
    reason = old_pgvector.missing()
    if reason:
        pytest.skip(reason)
    server = old_pgvector.Server()
    try:
        server.start()
        yield server
    finally:
        server.remove()


# What a child process does with the store: each prints the number of results of three searches.
SEARCHES = """
import plugins.rag.docmill as d
store = d.get_global_postgresql()[1]
{add}for _ in range(3):
    print("answered", len(store.query([{one}], n_results=2)["documents"][0]))
"""
ADDS = 'assert store.add(["a", "b"], ["one", "two"], [{{}}, {{}}], [{one}] * 2)\n'


def unreadable_pg_extension(sql):
    # pg_extension is a catalog of each database, so this reaches the test
    # database alone; the grant is given back all the same (the undo returned).
    sql("REVOKE SELECT ON pg_catalog.pg_extension FROM PUBLIC")
    return "GRANT SELECT ON pg_catalog.pg_extension TO PUBLIC"


def recorded_as(version):
    def fake(sql):
        sql(f"UPDATE pg_extension SET extversion = '{version}' WHERE extname = 'vector'")
    return fake


# (server's pgvector, what is done to the store's database first, whether the
# child adds the rows itself, whether it is told). On 0.7.4 the library
# reserves the hnsw prefix, so a search on a connection that has loaded it
# must not send hnsw.iterative_scan; a search must not need to read
# pg_extension either; and what pg_extension records of the version is no
# word of the library's.
PGVECTOR_CASES = {
    "0.7.4, adds then searches": ("0.7.4", None, True, True),
    "0.7.4, only searches": ("0.7.4", None, False, True),
    "0.7.4, pg_extension unreadable": ("0.7.4", unreadable_pg_extension, True, True),
    "0.8, pg_extension unreadable": ("0.8", unreadable_pg_extension, True, False),
    "0.8 recorded as 1.0.0": ("0.8", recorded_as("1.0.0"), True, False),
    "0.8 recorded as 0.10.1": ("0.8", recorded_as("0.10.1"), True, False),
    "0.8 recorded as 0.7.4": ("0.8", recorded_as("0.7.4"), True, False),
}


@pytest.mark.parametrize("case", list(PGVECTOR_CASES))
def test_a_pgvector_without_iterative_scans_is_told_once_a_process(request, temp_home, py_child, case):
    """Before 0.8 a selective filter can leave a search short of its results: the host hears it
    once a process, and every search still answers."""
    pgvector, prepare, adds, told = PGVECTOR_CASES[case]
    server = request.getfixturevalue("pgvector_074") if pgvector == "0.7.4" else None
    own = old_pgvector.create_store(server) if server else dbtools.create_database(EMBEDDING_DIM, IMAGE_DIM)
    sql = own.get("sql") or (lambda q: dbtools.psql(q, db=own["name"]))
    undo = None
    try:
        dbtools.write_conf(temp_home, own)
        one = literal(vec(1))
        if not adds:
            sql("INSERT INTO document_embeddings (doc_id, chunk_index, chunk_text, metadata, embedding) "
                f"VALUES ('a', 0, 'one', '{{}}', '{one}'), ('b', 0, 'two', '{{}}', '{one}')")
        if prepare:
            undo = prepare(sql)
        if prepare is unreadable_pg_extension:
            assert sql(f"SET ROLE {own['user']}; "
                       "SELECT has_table_privilege('pg_catalog.pg_extension', 'SELECT')") == ["f"]
        log_from = server.log_size() if server else None
        proc = py_child(SEARCHES.format(add=ADDS.format(one=one) if adds else "", one=one))
        out = proc.stdout + proc.stderr
        answered = [line for line in proc.stdout.splitlines() if line.startswith("answered ")]
        assert answered == ["answered 2"] * 3, out
        lines = [line for line in out.splitlines() if "no iterative index scan" in line]
        assert len(lines) == (1 if told else 0), out
        if told:
            # The logger writes a warning as "[time] INFO: WARNING: ...".
            assert lines[0].split("] ", 1)[1].startswith("INFO: WARNING: "), lines
        if server:
            # The server refused nothing the process sent: no setting of the
            # reserved prefix, no read of a catalog it may not read.
            refused = [line for line in server.log_since(log_from).splitlines()
                       if "ERROR:" in line or "FATAL:" in line]
            assert refused == [], refused
    finally:
        if undo:
            sql(undo)
        dbtools.drop_database(own)
