"""Stored chunk vectors marked at ingestion as the plain embedding of exactly
their text by docmill's own model, and taken by searches instead of embedding
the text again: only while the marker's model, the text and the vector still
match the row."""
import json
import time

import pytest

MARKERS = "docmill_embedding_markers"
# The fast and normal modes never use the question-based embedding.
ENHANCED_ENV = {"USE_ENHANCED_EMBEDDING": "true", "RAG_MODE": "rich"}

# Each case: what the ingesting child does first, then whether its rows are marked.
INGEST_CASES = [
    ("plain embedding", "", True),
    ("enhanced, question-based embedding", """
        class Generator:
            def generate_questions_and_keywords(self, chunk_text):
                return {"questions": ["무엇을 분석하나?"], "keywords": ["분석"], "topics": [], "chunk_hash": "h"}
        _core.QuestionBasedEmbeddingGenerator = Generator
    """, False),
    ("_create_embedding replaced on the instance", """
        own = type(p)._create_embedding
        p._create_embedding = lambda text: own(p, text)
    """, False),
    ("_create_enhanced_embedding replaced on the instance", """
        own = type(p)._create_enhanced_embedding
        p._create_enhanced_embedding = lambda text, metadata=None, settings=None: own(p, text, metadata, settings)
    """, False),
    ("_create_enhanced_embedding replaced on the class", """
        cls = type(p)
        own = cls._create_enhanced_embedding
        cls._create_enhanced_embedding = lambda self, text, metadata=None, settings=None: own(
            self, text, metadata, settings)
    """, False),
    ("a host's model object", """
        class Proxy:
            def __init__(self, m): self.m = m
            def embed_query(self, text): return self.m.embed_query(text)
        d.get_embedding_model(p.settings, None)
        _core.EMBEDDING_MODEL = Proxy(_core.EMBEDDING_MODEL)
    """, False),
]


def distinct_text(n):
    """Paragraphs that no two chunks share."""
    words = ("문서", "검색", "모델", "데이터", "분석", "report", "market", "growth", "시장", "고객", "계획", "plan")
    return "\n\n".join(" ".join(f"{words[(i * 5 + k) % len(words)]}{i}" for k in range(40)) + "."
                        for i in range(n)) + "\n"


def sql_rows(ingest, query):
    return [json.loads(line) for line in ingest.db["sql"](query)]


def marked_rows(ingest):
    return sql_rows(ingest, f"SELECT json_build_object('id', e.id, 'model', m.model_identity, 'text', e.chunk_text) "
                            f"FROM {MARKERS} m JOIN document_embeddings e ON e.id = m.embedding_id ORDER BY e.id")


def fresh_markers(ingest):
    if ingest.db["sql"](f"SELECT to_regclass('{MARKERS}') IS NOT NULL") == ["t"]:
        ingest.db["sql"](f"DELETE FROM {MARKERS}")


@pytest.mark.parametrize("name,setup,marked", INGEST_CASES, ids=[c[0] for c in INGEST_CASES])
def test_only_the_plain_embedding_by_docmills_own_model_is_marked(ingest, make_text, name, setup, marked):
    fresh_markers(ingest)
    path = ingest.docs / "alice" / "notes.txt"
    path.parent.mkdir()
    path.write_text(make_text(30), encoding="utf-8")
    env = ENHANCED_ENV if "enhanced, " in name else None
    result = ingest.run(setup + f"""
        out(p.process_document({str(path)!r}))
        out(_core._model_identity(d.get_embedding_model(p.settings, None)))
    """, env=env)
    assert result[0]["status"] == "success", result[0]
    rows = ingest.rows()
    assert rows
    marks = marked_rows(ingest)
    if not marked:
        assert marks == []
        return
    assert len(marks) == len(rows) == result[0]["successful_chunks"]
    identity = result[1]
    assert identity and all(m["model"] == identity for m in marks)


def test_searches_take_marked_vectors_only_while_model_text_and_vector_match(ingest):
    fresh_markers(ingest)
    path = ingest.docs / "alice" / "notes.txt"
    path.parent.mkdir()
    path.write_text(distinct_text(30), encoding="utf-8")
    assert ingest.process(path)["status"] == "success"
    marks = marked_rows(ingest)
    assert len(marks) >= 4
    texts = [m["text"] for m in marks]
    lookup = f"""
        model = d.get_embedding_model(p.settings, None)
        texts = {texts!r}
        out({{"stored": _core._marked_embeddings(model, texts + ["no such text"]),
              "fresh": model.embed_documents(texts)}})
    """
    found = ingest.run(lookup)[-1]
    assert found["stored"][-1] is None
    worst = 0.0
    for stored, fresh in zip(found["stored"], found["fresh"]):
        assert stored is not None and len(stored) == len(fresh)
        worst = max(worst, max(abs(a - b) for a, b in zip(stored, fresh)))
    assert worst <= 1e-5

    a, b, c, e = marks[0]["id"], marks[1]["id"], marks[2]["id"], marks[3]["id"]
    sql = ingest.db["sql"]
    sql(f"UPDATE {MARKERS} SET model_identity = 'another-model' WHERE embedding_id = {a}")
    sql(f"UPDATE document_embeddings SET chunk_text = chunk_text || ' 바뀜' WHERE id = {b}")
    # Another writer replaces the vector and leaves the marker.
    sql(f"UPDATE document_embeddings SET embedding = (SELECT embedding FROM document_embeddings WHERE id = {a}) "
        f"WHERE id = {c}")
    sql(f"DELETE FROM document_embeddings WHERE id = {e}")
    found = ingest.run(lookup)[-1]["stored"]
    assert [v is None for v in found[:4]] == [True, True, True, True]
    assert all(v is not None for v in found[4:-1])
    # The changed text has no marked vector either.
    changed = sql(f"SELECT chunk_text FROM document_embeddings WHERE id = {b}")[0]
    assert ingest.run(f"""
        out(_core._marked_embeddings(d.get_embedding_model(p.settings, None), [{changed!r}]))
    """)[-1] == [None]


def test_replaced_and_removed_rows_take_their_markers_with_them(ingest, make_text):
    fresh_markers(ingest)
    path = ingest.docs / "alice" / "notes.txt"
    path.parent.mkdir()
    path.write_text(make_text(40), encoding="utf-8")
    assert ingest.process(path)["status"] == "success"
    before = marked_rows(ingest)
    assert len(before) == len(ingest.rows())
    # A shorter new version: its rows replace the old ones under the same keys,
    # the rest of the old version goes, and so do their markers.
    path.write_text(make_text(4, seed=40), encoding="utf-8")
    result = ingest.run(f"""
        os.utime({str(path)!r}, (2_000_000_000, 2_000_000_000))
        out(p.process_document({str(path)!r}))
    """)[-1]
    assert result["status"] == "success" and result["updated"] is True, result
    after = marked_rows(ingest)
    rows = sql_rows(ingest, "SELECT json_build_object('id', id, 'text', chunk_text) FROM document_embeddings")
    assert len(after) == len(rows) == result["successful_chunks"]
    assert sorted(m["text"] for m in after) == sorted(r["text"] for r in rows)
    orphans = ingest.db["sql"](f"SELECT count(*) FROM {MARKERS} m WHERE NOT EXISTS "
                               f"(SELECT 1 FROM document_embeddings e WHERE e.id = m.embedding_id)")
    assert orphans == ["0"]
    # The same document stored again with enhanced embeddings: its markers go.
    result = ingest.run(f"""
        class Generator:
            def generate_questions_and_keywords(self, chunk_text):
                return {{"questions": ["무엇을 분석하나?"], "keywords": [], "topics": [], "chunk_hash": "h"}}
        _core.QuestionBasedEmbeddingGenerator = Generator
        os.utime({str(path)!r}, (2_100_000_000, 2_100_000_000))
        out(p.process_document({str(path)!r}))
    """, env=ENHANCED_ENV)[-1]
    assert result["status"] == "success" and result["updated"] is True, result
    assert marked_rows(ingest) == []


def test_search_scores_with_stored_vectors_equal_the_recomputed_ones(ingest):
    fresh_markers(ingest)
    path = ingest.docs / "alice" / "notes.txt"
    path.parent.mkdir()
    path.write_text(distinct_text(30), encoding="utf-8")
    assert ingest.process(path)["status"] == "success"
    assert len(marked_rows(ingest)) >= 5
    search = """
        import asyncio
        scores = {}
        for q in ("문서3 검색3 모델3", "market7 growth7 분석7", "고객12 계획12"):
            for r in asyncio.run(p.search(q, "alice", {"top_k": 10})):
                m = r["metadata"]
                scores["%s|%s" % (q, r["content"][:40])] = [m["main_scores"]["relevance_score"],
                                                            m["core_scores"]["semantic_relevance"], m["final_score"]]
        out(scores)
    """
    # The cache off: each search takes its vectors from the store (or the model).
    off = {"DOCMILL_EMBEDDING_CACHE_MB": "0"}
    stats = (f"SELECT coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0) FROM pg_stat_user_tables "
             f"WHERE relname = '{MARKERS}'")
    before = int(ingest.db["sql"](stats)[0])
    stored = ingest.run(search, env=off)[-1]
    time.sleep(1)  # the server's statistics of the ended session
    assert int(ingest.db["sql"](stats)[0]) > before  # the searches read the markers
    ingest.db["sql"](f"DELETE FROM {MARKERS}")
    recomputed = ingest.run(search, env=off)[-1]
    assert stored and stored.keys() == recomputed.keys()
    # Equal but where an unrounded score lies within 1e-5 of a rounding boundary.
    differ = [k for k in stored if stored[k] != recomputed[k]]
    for k in differ:
        assert all(abs(a - b) <= 0.0100001 for a, b in zip(stored[k], recomputed[k])), (k, stored[k], recomputed[k])
    assert len(differ) <= 1, differ
