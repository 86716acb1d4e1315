#!/usr/bin/env python3
"""Writes small random-weight sentence-embedding models in the model hub's
cache layout (models--org--name/snapshots/<rev>/ plus refs/main):

- docmill-test/tiny-xlmr: XLM-RoBERTa encoder, Unigram tokenizer trained here
  with sentencepiece (kept as sentencepiece.bpe.model beside tokenizer.json),
  CLS pooling and a Normalize step, float32 weights;
- docmill-test/tiny-xlmr-bf16: the same weights stored as bfloat16;
- docmill-test/tiny-bert: BERT encoder, WordPiece vocabulary, mean pooling,
  float16 weights, tanh-form GELU.

Beside them, unigram_cases.json holds the ids sentencepiece itself gives the
tokenizer test inputs, mapped to the model's ids.

- docmill-demo/untrained-random-1024 (--demo): one shallow random-weight
  layer at the default database's vector width, so the batch command line can
  store documents on a machine without a real model. Its vectors carry no
  meaning: search ranking needs a real model.

Usage: make_models.py OUT_DIR
       make_models.py OUT_DIR --shape bert-base|kure    (benchmark-sized models)
       make_models.py OUT_DIR --demo                    (prints the snapshot folder)
"""
import argparse
import base64
import io
import json
import os
import struct
import sys

import numpy as np
import sentencepiece as spm
from sentencepiece import sentencepiece_model_pb2 as sp_model

# Output dimension of the test models: the vector column of the test database
# has the same width.
EMBEDDING_DIM = 32

REVISION = "0123456789abcdef0123456789abcdef01234567"
OLDER_REVISION = "fedcba9876543210fedcba9876543210fedcba98"

CORPUS = [
    "문서를 업로드하면 자동으로 청크로 나누고 임베딩을 계산합니다.",
    "검색 결과는 키워드 점수와 의미 유사도를 함께 사용하여 정렬됩니다.",
    "한국어와 영어가 섞인 문서도 처리할 수 있습니다.",
    "The ingestion pipeline splits documents into chunks and stores their embeddings.",
    "Hybrid search combines keyword matching with vector similarity.",
    "사업계획서의 시장 분석 섹션을 작성해 주세요.",
    "PostgreSQL 데이터베이스에 벡터를 저장하고 코사인 거리로 검색합니다.",
    "오늘 회의에서는 신규 고객 확보 전략과 예산 계획을 논의했습니다.",
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Machine learning models turn sentences into dense vectors of numbers.",
    "서울특별시 강남구 테헤란로에 위치한 스타트업이 투자를 유치했다.",
    "인공지능 기술은 제조업, 금융, 의료 분야에서 빠르게 확산되고 있다.",
    "Please review the quarterly report before Friday's meeting.",
    "데이터 품질을 높이기 위해 중복 문서를 제거하고 형식을 통일했다.",
    "Retrieval augmented generation grounds language model answers in documents.",
    "고객 만족도 조사 결과 응답자의 80%가 서비스에 만족한다고 답했다.",
    "Version 2.0 adds support for HWP, DOCX, PDF and spreadsheet files.",
    "자연어 처리 모델은 문장의 의미를 벡터 공간에 표현한다.",
    "경쟁사 분석과 목표 시장 규모 추정은 사업 계획의 핵심이다.",
    "Numbers like 3.14, 2024 and 1,000,000 appear in financial tables.",
    "임베딩 벡터는 단위 길이로 정규화되어 코사인 유사도 계산에 쓰인다.",
    "The server returned an error, so the client retried the request.",
    "학습 데이터가 부족하면 모델의 일반화 성능이 떨어질 수 있다.",
    "Large files are processed page by page to keep memory usage low.",
]

# Tokenizer cases checked against sentencepiece: Korean, English, mixed,
# emoji, repeated blanks, and an input longer than the model accepts.
UNIGRAM_CASES = [
    "문서를 업로드하면 자동으로 청크로 나눕니다.",
    "Hybrid search combines keyword matching with vector similarity.",
    "PostgreSQL에 벡터를 저장하고 cosine 거리로 검색한다.",
    "오늘 회의 😀 결과를 공유합니다 👍🏽 감사합니다 ❤️",
    "  앞에 공백과   가운데   여러 공백이 있는 문장",
    "ＦＵＬＬ　ＷＩＤＴＨ ①②③ ﬁ ligature",
    "한국어 English 混合 text 123 ٣ 🇰🇷",
    " ".join(CORPUS[:6]),
]

XLMR_MAX_SEQ = 64
BERT_MAX_SEQ = 48

BERT_VOCAB = (
    ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    + list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")
    + list("0123456789")
    + list("abcdefghijklmnopqrstuvwxyz")
    + list("ABCDEFGHIJKLMNOPQRSTUVWXYZ")
    + ["the", "quick", "brown", "fox", "search", "model", "vector", "un", "##aff", "##able", "##s", "##ing",
       "##ed", "emb", "##ed", "##ding", "doc", "##ument", "café", "cafe", "naive", "naïve", "résumé",
       "Hello", "World", "PostgreSQL", "##QL", "Post", "##gre", "##S", "##1", "##2", "##3"]
    + ["문서", "##를", "검색", "##합니다", "한국어", "모델", "임베딩", "벡터", "##는", "##을", "##에",
       "오늘", "회의", "결과", "데이터", "##베이스", "저장", "##하고", "한", "국", "어", "##어", "##국"]
    + ["中", "文", "字", "日", "本", "語"]
    + ["##" + c for c in "abcdefghijklmnopqrstuvwxyz0123456789"]
)


def _tensor_bytes(arr, dtype):
    arr = np.ascontiguousarray(arr, dtype=np.float32)
    if dtype == "F32":
        return arr.astype("<f4").tobytes()
    if dtype == "F16":
        return arr.astype("<f2").tobytes()
    return bf16_bits(arr).astype("<u2").tobytes()


def write_safetensors(path, tensors, dtype):
    """tensors: name -> float32 array; dtype: 'F32', 'F16' or 'BF16'. Streams the
    data so benchmark-sized models need no second copy in memory."""
    size = {"F32": 4, "F16": 2, "BF16": 2}[dtype]
    header, offset = {}, 0
    for name, arr in tensors.items():
        n = int(np.prod(arr.shape)) * size
        header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [offset, offset + n]}
        offset += n
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header).encode("utf-8")
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for arr in tensors.values():
            f.write(_tensor_bytes(arr, dtype))


def bf16_bits(arr):
    """Round-to-nearest-even float32 -> bfloat16 bit patterns."""
    bits = np.ascontiguousarray(arr, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    return rounded.astype(np.uint16)


def encoder_weights(rng, *, vocab, hidden, layers, heads, inter, positions, type_vocab, scale=0.15):
    def normal(*shape, std=scale):
        return rng.normal(0.0, std, size=shape).astype(np.float32)

    w = {
        "embeddings.word_embeddings.weight": normal(vocab, hidden, std=0.5),
        "embeddings.position_embeddings.weight": normal(positions, hidden, std=0.2),
        "embeddings.token_type_embeddings.weight": normal(type_vocab, hidden, std=0.2),
        "embeddings.LayerNorm.weight": 1.0 + normal(hidden, std=0.1),
        "embeddings.LayerNorm.bias": normal(hidden, std=0.1),
    }
    # Query and key weights scaled to the width, so attention is neither uniform
    # nor so peaked that float rounding decides which token wins.
    qkv_std = 2.0 / np.sqrt(hidden)
    for i in range(layers):
        p = f"encoder.layer.{i}."
        for part in ("query", "key", "value"):
            w[p + f"attention.self.{part}.weight"] = normal(hidden, hidden, std=qkv_std)
            w[p + f"attention.self.{part}.bias"] = normal(hidden, std=0.1)
        w[p + "attention.output.dense.weight"] = normal(hidden, hidden)
        w[p + "attention.output.dense.bias"] = normal(hidden, std=0.1)
        w[p + "attention.output.LayerNorm.weight"] = 1.0 + normal(hidden, std=0.1)
        w[p + "attention.output.LayerNorm.bias"] = normal(hidden, std=0.1)
        w[p + "intermediate.dense.weight"] = normal(inter, hidden)
        w[p + "intermediate.dense.bias"] = normal(inter, std=0.1)
        w[p + "output.dense.weight"] = normal(hidden, inter)
        w[p + "output.dense.bias"] = normal(hidden, std=0.1)
        w[p + "output.LayerNorm.weight"] = 1.0 + normal(hidden, std=0.1)
        w[p + "output.LayerNorm.bias"] = normal(hidden, std=0.1)
    w["pooler.dense.weight"] = normal(hidden, hidden)
    w["pooler.dense.bias"] = normal(hidden, std=0.1)
    return w


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=2)


def snapshot_dir(out, repo_id, revision=REVISION):
    model_dir = os.path.join(out, "models--" + repo_id.replace("/", "--"))
    snap = os.path.join(model_dir, "snapshots", revision)
    os.makedirs(snap, exist_ok=True)
    os.makedirs(os.path.join(model_dir, "refs"), exist_ok=True)
    with open(os.path.join(model_dir, "refs", "main"), "w") as f:
        f.write(revision)
    return snap


def sentence_files(snap, *, dim, cls, normalize, max_seq):
    modules = [
        {"idx": 0, "name": "0", "path": "", "type": "sentence_transformers.models.Transformer"},
        {"idx": 1, "name": "1", "path": "1_Pooling", "type": "sentence_transformers.models.Pooling"},
    ]
    if normalize:
        modules.append({"idx": 2, "name": "2", "path": "2_Normalize", "type": "sentence_transformers.models.Normalize"})
    write_json(os.path.join(snap, "modules.json"), modules)
    write_json(os.path.join(snap, "1_Pooling", "config.json"), {
        "word_embedding_dimension": dim, "pooling_mode_cls_token": cls, "pooling_mode_mean_tokens": not cls,
        "pooling_mode_max_tokens": False, "pooling_mode_mean_sqrt_len_tokens": False})
    write_json(os.path.join(snap, "sentence_bert_config.json"), {"max_seq_length": max_seq, "do_lower_case": False})


# ---- Unigram (XLM-RoBERTa) -------------------------------------------------

def train_unigram(vocab_size=600):
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(CORPUS * 4), model_writer=model, vocab_size=vocab_size, model_type="unigram",
        character_coverage=1.0, hard_vocab_limit=False, normalization_rule_name="nmt_nfkc",
        num_threads=1, minloglevel=2, seed_sentencepiece_size=100000)
    return model.getvalue()


def unigram_tokenizer_json(proto):
    """tokenizer.json as the fast XLM-RoBERTa tokenizer lays it out: fairseq ids
    (<s> <pad> </s> <unk> first, every sentencepiece id shifted by one) and
    <mask> last."""
    pieces = [(p.piece, p.score) for p in proto.pieces]
    vocab = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    vocab += [[piece, score] for piece, score in pieces[3:]]
    mask_id = len(vocab)
    vocab.append(["<mask>", 0.0])

    def added(i, content, lstrip=False):
        return {"id": i, "content": content, "single_word": False, "lstrip": lstrip, "rstrip": False,
                "normalized": False, "special": True}

    charsmap = base64.b64encode(proto.normalizer_spec.precompiled_charsmap).decode("ascii")
    single = [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
              {"SpecialToken": {"id": "</s>", "type_id": 0}}]
    tokenizer = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(0, "<s>"), added(1, "<pad>"), added(2, "</s>"), added(3, "<unk>"),
                         added(mask_id, "<mask>", lstrip=True)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": charsmap},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True,
                          "prepend_scheme": "always"},
        "post_processor": {"type": "TemplateProcessing", "single": single,
                           "pair": single + single[1:],
                           "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                                              "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True,
                    "prepend_scheme": "always"},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False},
    }
    return tokenizer, len(vocab)


def xlmr_ids_from_sentencepiece(sp, text, max_len):
    """What the model's tokenizer must give: sentencepiece ids in fairseq order."""
    ids = [3 if i == 0 else i + 1 for i in sp.encode(text)]
    return [0] + ids[: max_len - 2] + [2]


def write_xlmr(out, rng, repo_id, dtype, spm_bytes):
    proto = sp_model.ModelProto()
    proto.ParseFromString(spm_bytes)
    tokenizer, vocab_size = unigram_tokenizer_json(proto)
    snap = snapshot_dir(out, repo_id)
    pad = 1
    cfg = {
        "architectures": ["XLMRobertaModel"], "model_type": "xlm-roberta", "vocab_size": vocab_size,
        "hidden_size": EMBEDDING_DIM, "num_hidden_layers": 2, "num_attention_heads": 4, "intermediate_size": 64,
        "hidden_act": "gelu", "max_position_embeddings": XLMR_MAX_SEQ + pad + 1, "type_vocab_size": 1,
        "layer_norm_eps": 1e-5, "pad_token_id": pad, "bos_token_id": 0, "eos_token_id": 2,
        "position_embedding_type": "absolute", "torch_dtype": "float32",
    }
    write_json(os.path.join(snap, "config.json"), cfg)
    weights = encoder_weights(rng, vocab=vocab_size, hidden=EMBEDDING_DIM, layers=2, heads=4, inter=64,
                              positions=cfg["max_position_embeddings"], type_vocab=1)
    write_safetensors(os.path.join(snap, "model.safetensors"), weights, dtype)
    write_json(os.path.join(snap, "tokenizer.json"), tokenizer)
    write_json(os.path.join(snap, "tokenizer_config.json"), {
        "model_max_length": 8192, "bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>",
        "pad_token": "<pad>", "mask_token": "<mask>", "tokenizer_class": "XLMRobertaTokenizer"})
    with open(os.path.join(snap, "sentencepiece.bpe.model"), "wb") as f:
        f.write(spm_bytes)
    sentence_files(snap, dim=EMBEDDING_DIM, cls=True, normalize=True, max_seq=XLMR_MAX_SEQ)
    return snap


# ---- WordPiece (BERT) -------------------------------------------------------

def bert_tokenizer_json(vocab):
    ids = {tok: i for i, tok in enumerate(vocab)}
    special = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [{"id": ids[s], "content": s, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for s in special],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": False},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                           "pair": [], "special_tokens": {
                               "[CLS]": {"id": "[CLS]", "ids": [ids["[CLS]"]], "tokens": ["[CLS]"]},
                               "[SEP]": {"id": "[SEP]", "ids": [ids["[SEP]"]], "tokens": ["[SEP]"]}}},
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": ids},
    }


def unique_vocab():
    seen, vocab = set(), []
    for tok in BERT_VOCAB:
        if tok not in seen:
            seen.add(tok)
            vocab.append(tok)
    return vocab


def write_bert(out, rng, repo_id):
    vocab = unique_vocab()
    snap = snapshot_dir(out, repo_id)
    cfg = {
        "architectures": ["BertModel"], "model_type": "bert", "vocab_size": len(vocab), "hidden_size": EMBEDDING_DIM,
        "num_hidden_layers": 2, "num_attention_heads": 4, "intermediate_size": 64, "hidden_act": "gelu_new",
        "max_position_embeddings": 64, "type_vocab_size": 2, "layer_norm_eps": 1e-12, "pad_token_id": 0,
        "position_embedding_type": "absolute",
    }
    write_json(os.path.join(snap, "config.json"), cfg)
    weights = encoder_weights(rng, vocab=len(vocab), hidden=EMBEDDING_DIM, layers=2, heads=4, inter=64,
                              positions=64, type_vocab=2)
    write_safetensors(os.path.join(snap, "model.safetensors"), weights, "F16")
    write_json(os.path.join(snap, "tokenizer.json"), bert_tokenizer_json(vocab))
    write_json(os.path.join(snap, "tokenizer_config.json"), {
        "do_lower_case": False, "model_max_length": 512, "unk_token": "[UNK]", "cls_token": "[CLS]",
        "sep_token": "[SEP]", "pad_token": "[PAD]", "mask_token": "[MASK]", "tokenizer_class": "BertTokenizer"})
    with open(os.path.join(snap, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(vocab) + "\n")
    sentence_files(snap, dim=EMBEDDING_DIM, cls=False, normalize=False, max_seq=BERT_MAX_SEQ)
    return snap


# ---- benchmark-sized models -------------------------------------------------

BENCH_SHAPES = {
    # name: (model_type, hidden, layers, heads, intermediate, max_seq, cls pooling)
    "bert-base": ("bert", 768, 12, 12, 3072, 128, False),
    "kure": ("xlm-roberta", 1024, 24, 16, 4096, 8192, True),
}

DEMO_REPO = "docmill-demo/untrained-random-1024"
DEMO_SHAPE = ("xlm-roberta", 1024, 1, 16, 1024, 512, True)


def write_bench(out, shape, spm_bytes, repo_id=None):
    model_type, hidden, layers, heads, inter, max_seq, cls = shape if isinstance(shape, tuple) else BENCH_SHAPES[shape]
    proto = sp_model.ModelProto()
    proto.ParseFromString(spm_bytes)
    tokenizer, vocab_size = unigram_tokenizer_json(proto)
    repo_id = repo_id or "docmill-bench/" + shape
    snap = snapshot_dir(out, repo_id)
    pad = 1
    positions = max_seq + pad + 1 if model_type != "bert" else max(512, max_seq)
    cfg = {"model_type": model_type, "vocab_size": vocab_size, "hidden_size": hidden, "num_hidden_layers": layers,
           "num_attention_heads": heads, "intermediate_size": inter, "hidden_act": "gelu",
           "max_position_embeddings": positions, "type_vocab_size": 1 if model_type != "bert" else 2,
           "layer_norm_eps": 1e-5 if model_type != "bert" else 1e-12, "pad_token_id": pad}
    write_json(os.path.join(snap, "config.json"), cfg)
    rng = np.random.default_rng(7)
    weights = encoder_weights(rng, vocab=vocab_size, hidden=hidden, layers=layers, heads=heads, inter=inter,
                              positions=positions, type_vocab=cfg["type_vocab_size"], scale=0.03)
    write_safetensors(os.path.join(snap, "model.safetensors"), weights, "F32")
    write_json(os.path.join(snap, "tokenizer.json"), tokenizer)
    write_json(os.path.join(snap, "tokenizer_config.json"), {"model_max_length": max_seq})
    with open(os.path.join(snap, "sentencepiece.bpe.model"), "wb") as f:
        f.write(spm_bytes)
    sentence_files(snap, dim=hidden, cls=cls, normalize=True, max_seq=max_seq)
    return snap


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--shape", choices=sorted(BENCH_SHAPES))
    ap.add_argument("--demo", action="store_true")
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    spm_bytes = train_unigram()
    if args.demo:
        print(write_bench(args.out, DEMO_SHAPE, spm_bytes, DEMO_REPO))
        return 0
    if args.shape:
        print(write_bench(args.out, args.shape, spm_bytes))
        return 0
    rng = np.random.default_rng(20240601)
    xlmr = write_xlmr(args.out, rng, "docmill-test/tiny-xlmr", "F32", spm_bytes)
    rng = np.random.default_rng(20240601)  # same draws: the bf16 model holds the same weights, rounded
    write_xlmr(args.out, rng, "docmill-test/tiny-xlmr-bf16", "BF16", spm_bytes)
    write_bert(args.out, np.random.default_rng(7), "docmill-test/tiny-bert")

    sp = spm.SentencePieceProcessor(model_proto=spm_bytes)
    cases = [{"text": t, "ids": xlmr_ids_from_sentencepiece(sp, t, XLMR_MAX_SEQ)} for t in UNIGRAM_CASES]
    write_json(os.path.join(args.out, "unigram_cases.json"), {"model": xlmr, "max_seq_length": XLMR_MAX_SEQ,
                                                             "cases": cases})
    return 0


if __name__ == "__main__":
    sys.exit(main())
