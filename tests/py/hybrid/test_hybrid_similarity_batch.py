"""The text similarity of a search computed from one model pass over all its
candidates (and the process's embedding cache) gives the scores the
per-candidate embed_query calls give; a host's replacement of the processor's
score methods is still called once per candidate."""
import re
import textwrap

import pytest

import modeltools
import plugins.rag.docmill as docmill

KO = "스마트팜 수경재배 양액 관리 온실 센서 데이터 분석 "
EN = "solar battery storage sizing inverter charge cycle "


@pytest.fixture(scope="module")
def long_model(tmp_path_factory):
    """A small model that takes sequences of up to 512 tokens."""
    gen = modeltools.load_module("make_models_512", modeltools.MAKE_MODELS)
    out = tmp_path_factory.mktemp("model-512")
    return gen.write_bench(str(out), ("xlm-roberta", 64, 2, 4, 128, 512, True), gen.train_unigram(),
                           "docmill-test/batch-512")


def test_batched_vectors_equal_single_calls(long_model):
    model = docmill.SentenceEmbeddingModel(long_model, num_threads=2)
    # From one token to past the 512-token limit, Korean, English and both, and empty.
    texts = ["", "a", "가"]
    for words in (1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 120, 150, 200):
        for base in (KO, EN, KO + EN):
            texts.append(" ".join((base * words).split()[:words]))
    over = KO * 200  # far past 512 tokens: cut at the limit in both paths
    texts.append(over)
    batched = model.embed_documents(texts)
    worst = 0.0
    for text, vector in zip(texts, batched):
        single = model.embed_query(text)
        assert len(single) == len(vector)
        worst = max(worst, max(abs(a - b) for a, b in zip(single, vector)))
    assert worst <= 1e-5
    # Past the limit nothing more counts: a longer text with the same start gives the same vector.
    assert model.embed_query(over) == model.embed_query(over + EN * 50)


SEARCH_ROWS = '''
words = ["매출", "예산", "고객", "전략", "시장", "보고", "회의", "계획", "분석", "운영", "solar", "battery",
         "market", "plan"]
rows = []
for i in range(40):
    n = 3 + (i * 7) % 60
    text = " ".join(words[(i * 3 + k * 5) % len(words)] for k in range(n)) + " 문서 %d" % i
    rows.append({"text": text, "path": "/t/doc%d.txt" % i})
add(rows)
QUERIES = ["매출 전략 보고", "고객 시장 분석 계획", "solar battery market", "예산 운영 회의"]

def scores():
    out = {}
    for q in QUERIES:
        for top_k in (3, 10):
            for r in run(proc.search(q, "u1", {"top_k": top_k})):
                m = r["metadata"]
                out["%s|%d|%s" % (q, top_k, m["source"])] = [m["main_scores"]["relevance_score"],
                                                              m["core_scores"]["semantic_relevance"],
                                                              m["final_score"]]
    return out
'''


def near_boundary(a, b):
    """Two scores rounded to two decimals that differ only because the
    unrounded value lies within 1e-5 of a rounding boundary: one step apart."""
    return abs(a - b) <= 0.0100001


def assert_same_scores(got, reference, allowed=2):
    """Per query and top_k the same sorted scores, and every candidate both
    found with the same rounded scores, but for at most `allowed` candidates
    one rounding step apart. Candidates whose scores tie at the cut may differ:
    the database returns tied rows in the order of its plan, which can change
    between two searches of one process once the table's statistics are
    refreshed."""
    assert got
    assert_same_score_lists(got, reference, allowed)
    both = [k for k in reference if k in got]
    assert len(both) >= len(reference) // 2, (sorted(got), sorted(reference))
    differ = [k for k in both if got[k] != reference[k]]
    for k in differ:
        assert all(near_boundary(a, b) for a, b in zip(got[k], reference[k])), (k, got[k], reference[k])
    assert len(differ) <= allowed, differ


def assert_same_score_lists(got, reference, allowed=2):
    """Per query and top_k, the same sorted scores, but for at most `allowed`
    entries one rounding step apart."""
    def lists(scores):
        out = {}
        for key, value in scores.items():
            out.setdefault(key.rsplit("|", 1)[0], []).append(value)
        return {k: sorted(v) for k, v in out.items()}
    got_lists, reference_lists = lists(got), lists(reference)
    assert got_lists.keys() == reference_lists.keys()
    differ = 0
    for k, values in reference_lists.items():
        assert len(got_lists[k]) == len(values), k
        for a, b in zip(got_lists[k], values):
            if a != b:
                assert all(near_boundary(x, y) for x, y in zip(a, b)), (k, a, b)
                differ += 1
    assert differ <= allowed, differ


def test_search_scores_match_the_per_candidate_path(child):
    out, lines = child(SEARCH_ROWS + textwrap.dedent('''
    batched = scores()
    warm = scores()                      # every text now from the cache
    class Proxy:                         # a host model: asked text by text
        def __init__(self, m): self.m = m
        def embed_query(self, text): return self.m.embed_query(text)
    native = d._core.EMBEDDING_MODEL
    d._core.EMBEDDING_MODEL = Proxy(native)
    assert d.get_embedding_model(proc.settings, None) is d._core.EMBEDDING_MODEL
    per_candidate = scores()
    emit({"batched": batched, "warm": warm, "per_candidate": per_candidate})
    '''))
    assert_same_scores(out["batched"], out["per_candidate"])
    assert_same_scores(out["warm"], out["per_candidate"])


def test_search_scores_with_cache_off_are_the_same(child):
    script = SEARCH_ROWS + textwrap.dedent('''
    emit([scores(), scores()])
    ''')
    on, _ = child(script)
    off, _ = child(script, env={"DOCMILL_EMBEDDING_CACHE_MB": "0"})
    assert_same_scores(on[1], on[0])
    assert_same_scores(off[1], off[0])
    # Two processes store the rows apart: across processes only each query's
    # sorted scores are compared.
    assert_same_score_lists(off[0], on[0])


def test_replaced_score_methods_are_called_once_per_candidate(child):
    out, lines = child(SEARCH_ROWS + textwrap.dedent('''
    calls = []
    def similarity(a, b):
        calls.append(("similarity", a, b))
        return 0.5
    proc.calculate_text_similarity = similarity
    first = run(proc.search("매출 전략 보고", "u1", {"top_k": 5}))
    n_similarity = len(calls)
    del proc.calculate_text_similarity
    calls.clear()
    def relevance(q, doc):
        calls.append(("relevance", q, doc))
        return 0.123
    proc.calculate_relevance_score = relevance
    second = run(proc.search("매출 전략 보고", "u1", {"top_k": 5}))
    emit({"similarity": n_similarity, "relevance": len(calls), "queries": sorted({c[1] for c in calls}),
          "relevance_scores": sorted({r["metadata"]["main_scores"]["relevance_score"] for r in second})})
    '''))
    scored = [int(m[1]) for l in lines if (m := re.search(r"= 총 (\d+)개 4점수 계산", l))]
    assert len(scored) == 2 and scored[0] > 0
    assert out["similarity"] == scored[0]
    assert out["relevance"] == scored[1] and out["queries"] == ["매출 전략 보고"]
    assert out["relevance_scores"] in ([], [0.12])
