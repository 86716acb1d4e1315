"""A document of several full batches of chunks: a batch is written while the
next chunks are prepared, and a chunk its batch cannot store (refused before
it is sent, or by the server) still fails alone, in every batch."""
import pytest

CHUNKS = 150  # two full batches of 64 and a last one

CHILD = """
texts = {texts!r}
p.extract_text = lambda file_path, settings=None: {{
    "chunks": texts, "meta": {{"page_number": 1, "total_pages": 1, "extraction_method": "test"}}}}
out(p.process_document({path!r}))
"""


def texts(make_text, nul_at=()):
    return [make_text(1, seed=i).strip() + (" 끝\x00부분" if i + 1 in nul_at else "") for i in range(CHUNKS)]


def ingest_texts(ingest, path, chunk_texts):
    return ingest.run(CHILD.format(texts=chunk_texts, path=str(path)))[-1]


def chunk_indexes(ingest, owner):
    return [int(x) for x in ingest.db["sql"](
        f"SELECT chunk_index FROM document_embeddings WHERE user_id = '{owner}' ORDER BY chunk_index")]


@pytest.mark.parametrize("held_at, nul_at", [
    ((10,), ()),             # the server refuses a row of the first batch
    ((), (70,)),             # a row of the second batch cannot be sent
    ((3, 130), (64, 65)),    # both, at batch edges and in the last batch
])
def test_a_chunk_its_batch_cannot_store_fails_alone(ingest, make_text, held_at, nul_at):
    path = ingest.docs / "alice" / "long.txt"
    path.parent.mkdir()
    path.write_text("자리 표시용 파일입니다.\n", encoding="utf-8")
    first = ingest_texts(ingest, path, texts(make_text))
    assert first["status"] == "success" and first["successful_chunks"] == CHUNKS, first

    # Another owner holds the keys of some chunks; the file changes.
    for i in held_at:
        ingest.db["sql"](f"UPDATE document_embeddings SET user_id = 'bob', chunk_text = 'bob {i}' "
                         f"WHERE user_id = 'alice' AND chunk_index = {i}")
    path.write_text("바뀐 자리 표시용 파일입니다.\n", encoding="utf-8")
    again = ingest_texts(ingest, path, texts(make_text, nul_at))

    failed = sorted(set(held_at) | set(nul_at))
    assert again["status"] == "partial_success", again
    assert again["successful_chunks"] == CHUNKS - len(failed), again
    assert chunk_indexes(ingest, "alice") == [i for i in range(1, CHUNKS + 1) if i not in failed]
    assert chunk_indexes(ingest, "bob") == list(held_at)
    assert ingest.db["sql"]("SELECT chunk_text FROM document_embeddings WHERE user_id = 'bob' "
                            "ORDER BY chunk_index") == [f"bob {i}" for i in held_at]
