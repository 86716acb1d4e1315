"""Chunk embeddings made in one model pass per window of chunks: the stored
vectors equal the ones the per-chunk calls make, a chunk that cannot be
embedded fails alone, and a replaced method is still called once per chunk."""
import json

MARKERS = "docmill_embedding_markers"


def sentence(i, korean=True):
    ko = ("문서", "검색", "모델", "데이터", "분석", "시장", "고객", "계획", "보고서", "성장")
    en = ("report", "market", "growth", "plan", "search", "model", "data", "customer", "review", "budget")
    words = ko if korean else en
    return " ".join(words[(i * 3 + k) % len(words)] + str(i % 7) for k in range(8)) + "."


def text_of(n_sentences, seed, mix=True):
    return " ".join(sentence(seed + s, korean=(s % 2 == 0) if mix else True) for s in range(n_sentences))


# Mixed lengths, Korean and English: from a few tokens to past the model's
# token limit and past the cut at 8192 code points, with surrounding white
# space, and texts the embedding refuses (empty after stripping).
TEXTS = ([text_of(1, 0), "Short English sentence about the market plan.", "짧은 한국어 문장입니다. 검색 모델 분석."]
         + [text_of(n, n * 5) for n in (3, 8, 20, 45, 90)]
         + ["  " + text_of(4, 2) + "  \n", text_of(60, 9, mix=False), text_of(700, 1), " \n\t ", "\u3000\u3000",
            "\n\n### Images\n[이미지 1] 차트"]
         + [text_of(2 + k % 11, 40 + k) for k in range(60)])

CHILD = """
texts = {texts!r}
p.extract_text = lambda file_path, settings=None: {{
    "chunks": texts, "meta": {{"page_number": 1, "total_pages": 1, "extraction_method": "test"}}}}
model_calls = []
own_getter = _core.get_embedding_model
def counting_getter(*args, **kwargs):
    model_calls.append(1)
    return own_getter(*args, **kwargs)
_core.get_embedding_model = counting_getter
enhanced_calls = []
{setup}
result = p.process_document({path!r})
out({{"result": result, "model_calls": len(model_calls), "enhanced_calls": len(enhanced_calls)}})
"""

PER_CHUNK = """
own = type(p)._create_enhanced_embedding
def per_chunk(text, metadata=None, settings=None):
    enhanced_calls.append(text)
    return own(p, text, metadata, settings)
p._create_enhanced_embedding = per_chunk
"""


def stored(ingest):
    lines = ingest.db["sql"](
        "SELECT json_build_object('i', e.chunk_index, 'text', e.chunk_text, 'v', e.embedding::text, "
        f"'marked', m.embedding_id IS NOT NULL) FROM document_embeddings e LEFT JOIN {MARKERS} m "
        "ON m.embedding_id = e.id ORDER BY e.chunk_index")
    out = {}
    for line in lines:
        row = json.loads(line)
        out[row["i"]] = (row["text"], json.loads(row["v"]), row["marked"])
    return out


def test_window_passes_equal_per_chunk_calls_and_failures_stay_alone(ingest):
    path = ingest.docs / "alice" / "mixed.txt"
    path.parent.mkdir()
    path.write_text("자리 표시용 파일입니다.\n", encoding="utf-8")

    batched = ingest.run(CHILD.format(texts=TEXTS, setup="", path=str(path)))[-1]
    rows_batched = stored(ingest)
    ingest.db["sql"]("TRUNCATE document_embeddings, chat_documents")
    per_chunk = ingest.run(CHILD.format(texts=TEXTS, setup=PER_CHUNK, path=str(path)))[-1]
    rows_single = stored(ingest)

    a, b = batched["result"], per_chunk["result"]
    # The two texts the embedding refuses fail, each alone and the same way.
    assert a == b and a["status"] == "partial_success" and a["failed_chunks"] == 2, (a, b)
    assert a["successful_chunks"] == len(rows_batched) == len(TEXTS) - 2
    assert rows_batched.keys() == rows_single.keys()

    # On the own path one model fetch per window of 64 chunks, and the refused
    # texts' own tries (each tries twice); the replaced method once per chunk
    # past the quality gate, each fetching the model itself.
    assert batched["enhanced_calls"] == 0
    assert batched["model_calls"] <= 2 + 2 * 2
    gated = per_chunk["enhanced_calls"]
    assert gated >= len(rows_single) and per_chunk["model_calls"] >= len(rows_single)

    worst = 0.0
    for i, (text, vector, marked) in rows_batched.items():
        other_text, other, _ = rows_single[i]
        assert text == other_text and len(vector) == len(other)
        worst = max(worst, max(abs(x - y) for x, y in zip(vector, other)))
        # Marked where the model saw exactly the stored text.
        assert marked == (text == text.strip() and len(text) <= 8192), i
    assert worst <= 1e-5
    assert not any(marked for _, _, marked in rows_single.values())
    long_rows = [i for i, (text, _, _) in rows_batched.items() if len(text) > 8192]
    assert long_rows  # the cut text was stored and compared
