"""Query cache keys, question similarity and cache trimming."""
import random
import re

import pytest

KEY_CASES = [
    ("  What is  RAG?  ", "what is rag"),
    ("서울에서 부산까지 가는 방법은?", "울 산  방법"),
    ("? hello (world)", " hello world"),
    ("Hello,World", "helloworld"),
    ("이가은는", ""),
    ("word01 word02 word03 word04 word05 word06 word07 word08 word09 word10 word11 word12 word13 word14 word15 "
     "word16 word17 word18 word19 word20", "word01 word02 word03 word04 word05 word06 word07 word08 word09 word10"),
    ("x" * 150, "x" * 100),
    (" ".join(["w" * 20] * 6), " ".join(["w" * 20] * 6)[:100]),
    ("q" * 100, "q" * 100),
]


@pytest.mark.parametrize("query,key", KEY_CASES)
def test_cache_key_examples(processor, query, key):
    assert processor._normalize_query_for_cache(query) == key


SIMILARITY_CASES = [
    ("a b c", "abc", 0.0),
    ("123 456", "anything at all", 0.0),
    ("RAG search", "What is RAG search?", 0.8999999999999999),
    ("COVID-19 vaccine", "covid vaccines", 1 / 3 + 0.1 + 0.2),
    ("사업계획서 작성 방법", "사업계획서는 어떻게 작성하나요?", 0.2),
    ("alpha beta gamma", "Alpha, beta & gamma!", 1.0),
    ("apple banana cherry grape lemon", "apple mango olive peach plum kiwi", 0.30000000000000004),
]


@pytest.mark.parametrize("query,question,score", SIMILARITY_CASES)
def test_similarity_examples(processor, query, question, score):
    assert processor._calculate_question_similarity(query, question) == score


# Independent reference: the operations written with Python's own re module.
def ref_key(query):
    q = re.sub(r"\s+", " ", query.lower()).strip()
    q = re.sub(r'[?!.,;:()"]', "", q)
    q = re.sub(r"[은는이가을를의에서까지부터와과로으로]", "", q)
    if len(q) > 100:
        words = q.split()
        q = " ".join(words[:10]) if len(words) > 10 else q[:100]
    return q


def ref_similarity(query, question):
    def prep(t):
        t = re.sub(r"[^\w\s가-힣]", " ", t.lower())
        return re.sub(r"\s+", " ", t.strip())
    a = set(re.findall(r"[가-힣A-Za-z]{2,}", prep(query)))
    b = set(re.findall(r"[가-힣A-Za-z]{2,}", prep(question)))
    if not a or not b:
        return 0.0
    inter, union = a & b, a | b
    partial = 0
    for x in a:
        for y in b:
            if x in y or y in x:
                partial += 0.1
    return min(len(inter) / len(union) + min(len(inter) * 0.1, 0.3) + min(partial, 0.2), 1.0)


POOL = (list("abcxyzABCXYZ") + list("은는이가을를의에서까지부터와과로으") + list("사업계획서작성방법한국") +
        list("?!.,;:()\"'-[]_ ") + ["  ", "\t", "\n", "\u00a0", "\u3000", "\x1c", "\x85", "\u200b"] +
        list("0129") + ["é", "e\u0301", "İ", "ß", "Σ", "😀", "！", "ｆ", "Ⅻ", "²", "\u0660"])


def random_text(rng, n):
    return "".join(rng.choice(POOL) for _ in range(n))


def test_against_python_re(processor):
    rng = random.Random(20250304)
    for _ in range(1500):
        q = random_text(rng, rng.randint(0, 40))
        k = random_text(rng, rng.randint(0, 40))
        assert processor._normalize_query_for_cache(q) == ref_key(q), repr(q)
        assert processor._calculate_question_similarity(q, k) == ref_similarity(q, k), (q, k)
    for _ in range(200):
        q = random_text(rng, rng.randint(90, 160))
        assert processor._normalize_query_for_cache(q) == ref_key(q), repr(q)


def test_argument_types(processor):
    with pytest.raises(TypeError, match="'question'"):
        processor._calculate_question_similarity("q", None)
    with pytest.raises(TypeError, match="'query'"):
        processor._normalize_query_for_cache(b"q")


def trim_lines(capfd):
    return [l.split("] INFO: ", 1)[1] for l in capfd.readouterr().out.splitlines() if "] INFO: " in l]


@pytest.mark.parametrize("limit,query_n,doc_n,query_left,doc_left,lines", [
    (10, 11, 3, 6, 3, ["[DEBUG] 쿼리 캐시 정리 완료 - 현재 크기: 6"]),
    (10, 30, 30, 15, 15, ["[DEBUG] 쿼리 캐시 정리 완료 - 현재 크기: 15", "[DEBUG] 문서 캐시 정리 완료 - 현재 크기: 15"]),
    (0, 1, 0, 1, 0, ["[DEBUG] 쿼리 캐시 정리 완료 - 현재 크기: 1"]),
    (10, 10, 12, 10, 6, ["[DEBUG] 문서 캐시 정리 완료 - 현재 크기: 6"]),
])
def test_manage_cache_size(processor, capfd, limit, query_n, doc_n, query_left, doc_left, lines):
    processor.query_embedding_cache = {f"q{i}": [i] for i in range(query_n)}
    processor.doc_embedding_cache = {f"d{i}": [i] for i in range(doc_n)}
    processor.max_cache_size = limit
    capfd.readouterr()
    processor._manage_cache_size()
    assert list(processor.query_embedding_cache) == [f"q{i}" for i in range(query_n - query_left, query_n)]
    assert len(processor.doc_embedding_cache) == doc_left
    assert trim_lines(capfd) == lines


def test_manage_cache_size_without_caches(processor):
    with pytest.raises(AttributeError):
        processor._manage_cache_size()


class Text(str):
    """A str subclass, which Python's own string methods accept like str."""


def test_str_subclasses_are_taken_as_str(processor):
    surrogate = b"bad\xff".decode("utf-8", "surrogateescape")
    cases = [
        (processor._normalize_query_for_cache, ("Seoul  Busan",)),
        (processor._calculate_question_similarity, ("서울 부산", "부산 서울")),
        (processor._generate_file_id, ("a/b.pdf",)),
    ]
    for fn, args in cases:
        assert fn(*map(Text, args)) == fn(*args), fn.__name__
        # A lone surrogate has no UTF-8 form: a clear error, never a crash.
        with pytest.raises(UnicodeEncodeError):
            fn(*([Text(surrogate)] + list(args[1:])))
