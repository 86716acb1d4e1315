"""add / get / delete of the vector store against the real server."""
import datetime

import pytest



@pytest.fixture
def store(db):
    import plugins.rag.docmill as docmill
    client, collection = docmill.get_global_postgresql()
    assert client is collection
    return collection


def rows(db, where="true"):
    return db["sql"](f"SELECT doc_id, chunk_index, filename, source, user_id, coalesce(modification_date, '<null>'), "
                     f"chunk_text, image_embedding IS NOT NULL FROM document_embeddings WHERE {where} "
                     f"ORDER BY doc_id, chunk_index")


def test_upsert_is_idempotent_and_keeps_image_embedding_unless_given(db, store):
    meta = {"filename": "a.txt", "chunk_index": 0, "user_id": "u1"}
    img = [0.5] * IMAGE_DIM
    assert store.add(ids=["d1"], documents=["first"], metadatas=[meta], embeddings=[vec(1)], image_embeddings=[img])
    assert store.add(ids=["d1"], documents=["second"], metadatas=[meta], embeddings=[vec(0, 1)])
    assert rows(db) == ["d1|0|a.txt|a.txt|u1|<null>|second|t"]
    assert store.add(ids=["d1"], documents=["third"], metadatas=[meta], embeddings=[vec(1)], image_embeddings=[[]])
    assert rows(db) == ["d1|0|a.txt|a.txt|u1|<null>|third|t"]
    # Later rows of one call win.
    many = [{"chunk_index": 7, "filename": f"v{i}"} for i in range(100)]
    assert store.add(ids=["d2"] * 100, documents=[f"t{i}" for i in range(100)], metadatas=many,
                     embeddings=[vec(1, i) for i in range(100)])
    assert rows(db, "doc_id = 'd2'") == ["d2|7|v99|v99||<null>|t99|f"]


@pytest.mark.parametrize("meta, expected", [
    ({}, "x|0|unknown|unknown||<null>"),
    ({"filename": "f.pdf"}, "x|0|f.pdf|f.pdf||<null>"),
    ({"source": "/docs/s.pdf"}, "x|0|/docs/s.pdf|/docs/s.pdf||<null>"),
    ({"filename": "f.pdf", "source": "/a/f.pdf", "full_path": "/full/f.pdf", "chunk_index": 4, "user_id": "u"},
     "x|4|f.pdf|/full/f.pdf|u|<null>"),
    ({"modification_date": "2024-01-02T03:04:05"}, "x|0|unknown|unknown||2024-01-02T03:04:05"),
    ({"modification_date": "+123"}, "x|0|unknown|unknown||+123"),
])
def test_add_column_defaults(db, store, meta, expected):
    assert store.add(["x"], ["text"], [meta], [vec(1)])
    assert [r.rsplit("|", 2)[0] for r in rows(db)] == [expected]


@pytest.mark.parametrize("value", [1700000000, 1700000000.5, 0.0000005, 1699999999.9999996, "1700000000", True])
def test_numeric_modification_date_is_local_isoformat(db, store, value):
    assert store.add(["x"], ["t"], [{"modification_date": value}], [vec(1)])
    seconds = int(value) if isinstance(value, str) else value
    expected = datetime.datetime.fromtimestamp(seconds).isoformat()
    kind = "string" if isinstance(value, str) else "boolean" if isinstance(value, bool) else "number"
    # The column holds the local ISO text; the stored metadata keeps the caller's value.
    assert db["sql"]("SELECT modification_date, jsonb_typeof(metadata->'modification_date') "
                     "FROM document_embeddings") == [f"{expected}|{kind}"]


def test_failed_row_rolls_back_the_whole_call(db, store, capfd):
    ok = store.add(["a", "b"], ["one", "two"], [{}, {"modification_date": 1e20}], [vec(1), vec(2)])
    assert ok is False
    assert "PostgreSQL 문서 추가 실패: " in capfd.readouterr().out
    assert rows(db) == []
    # A wrong dimension is refused by the server: nothing of the call stays either.
    assert store.add(["a", "b"], ["one", "two"], [{}, {}], [vec(1), [1.0, 2.0]]) is False
    assert rows(db) == []
    # Not a map, not a vector: the call's failure, not a crash.
    assert store.add(["a"], ["one"], ["not a map"], [vec(1)]) is False
    assert store.add(["a"], ["one"], [{}], [3.5]) is False


def test_get_filters_and_modification_date_override(db, store):
    metas = [{"user_id": "u1", "source": "/d/a.pdf", "modification_date": "2024-05-01", "k": 1},
             {"user_id": "u2", "source": "/d/b.pdf", "chunk_index": 0},
             {"user_id": "u1", "source": "/d/b.pdf", "chunk_index": 1}]
    assert store.add(["a", "b", "b"], ["ta", "tb0", "tb1"], metas, [vec(1), vec(2), vec(3)])
    everything = store.get()
    assert sorted(everything["ids"]) == ["a", "b", "b"] and list(everything) == ["ids", "documents", "metadatas"]
    got = store.get(ids=["a"], where={"user_id": "nobody"}, include=["documents", "metadatas", "distances"])
    assert got == {"ids": ["a"], "documents": ["ta"],
                   "metadatas": [{"k": 1, "source": "/d/a.pdf", "user_id": "u1", "modification_date": "2024-05-01"}]}
    assert sorted(store.get(where={"user_id": {"$in": ["u1", "u2"]}, "source": "/d/b.pdf"})["documents"]) == ["tb0", "tb1"]
    assert store.get(where={"user_id": None}) == {"ids": [], "documents": [], "metadatas": []}
    assert len(store.get(ids=[], where={"filename": "x"})["ids"]) == 3
    assert store.get(where={"user_id": {"$in": []}}) == {"ids": [], "documents": [], "metadatas": []}


def test_delete_forms(db, store, capfd):
    assert store.add(["a", "a", "b"], ["1", "2", "3"], [{"chunk_index": 0, "user_id": "u1"},
                                                       {"chunk_index": 1, "user_id": "u1"}, {"user_id": "u2"}],
                     [vec(1), vec(2), vec(3)])
    assert store.delete() == -1
    assert store.delete(ids=[]) == -1
    capfd.readouterr()
    assert store.delete(where={"filename": "x"}) == -1
    assert "Warning: 조건 없는 전체 삭제 요청" in capfd.readouterr().out
    assert store.delete(ids=["zzz"]) == 0
    assert store.delete(ids=["a"]) == 2
    assert store.delete(where={"source": {"$in": ["x"]}}) == 0
    assert store.delete(where={"user_id": "u2"}) == 1
    assert rows(db) == []
