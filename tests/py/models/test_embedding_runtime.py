"""The embedding runtime against PyTorch on the same weights, and the model
object's surface (order, types, errors)."""
import math
import unicodedata

import pytest

import plugins.rag.docmill as docmill

TEXTS = [
    "문서를 업로드하면 자동으로 청크로 나눕니다.",
    "Hybrid search combines keyword matching with vector similarity.",
    "PostgreSQL에 벡터를 저장하고 cosine 거리로 검색한다.",
    "오늘 회의 😀 결과를 공유합니다 👍🏽",
    "중요한 " * 200,  # far beyond the model's input length
    "",
]


def wordpiece_ids(snapshot, text, max_len):
    """Cased BERT tokenisation, written out plainly for the reference: blanks
    and punctuation split words, CJK characters stand alone, longest match first."""
    vocab = [line.rstrip("\n") for line in open(f"{snapshot}/vocab.txt", encoding="utf-8")]
    ids = {t: i for i, t in enumerate(vocab)}
    words, word = [], ""
    for ch in text:
        if ch.isspace():
            words, word = words + [word] if word else words, ""
        elif unicodedata.category(ch).startswith("P") or 0x4E00 <= ord(ch) <= 0x9FFF:
            words, word = words + ([word] if word else []) + [ch], ""
        else:
            word += ch
    if word:
        words.append(word)
    out = []
    for w in words:
        pieces, start = [], 0
        while start < len(w):
            end = len(w)
            while end > start and (("##" if start else "") + w[start:end]) not in ids:
                end -= 1
            if end == start:
                pieces = [ids["[UNK]"]]
                break
            pieces.append(ids[("##" if start else "") + w[start:end]])
            start = end
        out += pieces
    return [ids["[CLS]"]] + out[: max_len - 2] + [ids["[SEP]"]]


@pytest.mark.parametrize("repo_id", ["docmill-test/tiny-xlmr", "docmill-test/tiny-xlmr-bf16", "docmill-test/tiny-bert"])
def test_embed_query_equals_pytorch_reference(repo_id, snapshot_of, fixture_tool, reference):
    import sentencepiece as spm
    snap = snapshot_of(repo_id)
    model = docmill.SentenceEmbeddingModel(snap, num_threads=2)
    ref = reference.ReferenceEncoder(snap)
    if "xlmr" in repo_id:
        sp = spm.SentencePieceProcessor(model_file=f"{snap}/sentencepiece.bpe.model")
        ids = [fixture_tool.xlmr_ids_from_sentencepiece(sp, t, fixture_tool.XLMR_MAX_SEQ) for t in TEXTS]
    else:
        ids = [wordpiece_ids(snap, t, fixture_tool.BERT_MAX_SEQ) for t in TEXTS]
    expected = ref.embed(ids).tolist()
    for text, want in zip(TEXTS, expected):
        got = model.embed_query(text)
        assert len(got) == fixture_tool.EMBEDDING_DIM
        assert all(type(x) is float for x in got)
        assert max(abs(a - b) for a, b in zip(got, want)) < 1e-4, text[:30]
        assert math.isclose(sum(x * x for x in got), 1.0, abs_tol=1e-5)


def test_embed_documents_keeps_order_and_equals_one_by_one(snapshot_of):
    model = docmill.SentenceEmbeddingModel(snapshot_of("docmill-test/tiny-xlmr"))
    batch = model.embed_documents(TEXTS)
    assert isinstance(batch, list) and len(batch) == len(TEXTS)
    for text, vec in zip(TEXTS, batch):
        one = model.embed_query(text, num_threads=1)
        assert max(abs(a - b) for a, b in zip(vec, one)) < 1e-6
    backwards = model.embed_documents(reversed(TEXTS))
    for vec, want in zip(backwards, batch[::-1]):
        assert max(abs(a - b) for a, b in zip(vec, want)) < 1e-6
    assert model.embed_documents([]) == []


def test_model_object_refuses_bad_input(snapshot_of, tmp_path):
    model = docmill.SentenceEmbeddingModel(snapshot_of("docmill-test/tiny-bert"))
    with pytest.raises(TypeError):
        model.embed_query(b"bytes")
    with pytest.raises(TypeError):
        model.embed_documents("one text")
    with pytest.raises(TypeError, match=r"texts\[1\]"):
        model.embed_documents(["ok", 3])
    with pytest.raises(ValueError):
        model.num_threads = 0
    with pytest.raises(RuntimeError, match="cuda"):
        docmill.SentenceEmbeddingModel(snapshot_of("docmill-test/tiny-bert"), device="cuda")
    with pytest.raises(FileNotFoundError):
        docmill.SentenceEmbeddingModel(str(tmp_path / "absent"), local_files_only=True)
    (tmp_path / "pickled").mkdir()
    (tmp_path / "pickled" / "config.json").write_text('{"model_type": "bert"}')
    with pytest.raises((ValueError, FileNotFoundError)):
        docmill.SentenceEmbeddingModel(str(tmp_path / "pickled"))
