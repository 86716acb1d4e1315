"""The three retrievals against the real database with the tiny model: rows
stored as ingestion stores them, each search in a child interpreter."""
import time

import pytest

OWNERS_SCRIPT = '''
rows = []
for owner in ("u1", "u2", "shared", "support"):
    rows.append({"text": "마케팅 예산 계획 초안 (%s)" % owner, "owner": owner, "path": "/data/%s/plan.txt" % owner,
                 "id": "plan-" + owner})
    rows.append({"text": "분기 보고 (%s)" % owner, "owner": owner, "path": "/data/%s/other.txt" % owner,
                 "id": "other-" + owner, "embed": "마케팅 예산 계획"})
add(rows)
out = {}
for name, user, scope in CASES:
    results = run(proc.search("마케팅 예산 계획", user, {"top_k": 10}, scope))
    out[name] = {"owners": sorted({r["metadata"]["user_id"] for r in results}),
                 "methods": sorted({r["metadata"]["search_method"] for r in results})}
emit(out)
'''

SCOPES = [
    # name, user, scope, owners searched
    ("personal u1", "u1", "personal", ["u1"]),
    ("personal none", None, "personal", []),
    ("personal empty", "", "personal", []),
    ("unknown scope u2", "u2", "team", ["u2"]),
    ("shared", "u1", "shared", ["shared"]),
    ("all u1", "u1", "all", ["shared", "support", "u1"]),
    ("all none", None, "all", ["shared", "support"]),
    ("all user all", "all", "all", ["shared", "support"]),
    ("project", "u1", "project", ["shared", "support", "u1", "u2"]),
]


def test_no_retrieval_returns_another_owners_chunk(child):
    cases = [(name, user, scope) for name, user, scope, _ in SCOPES]
    out, lines = child(f"CASES = {cases!r}\n" + OWNERS_SCRIPT)
    for name, _, _, owners in SCOPES:
        assert out[name]["owners"] == owners, name
        if owners:
            # Each owner has one keyword chunk: pre-search, fallback and vector retrieval all ran.
            assert out[name]["methods"] == ["keyword", "vector"], name
    assert any(l.startswith("INFO: 데이터베이스 LIKE 쿼리 (키워드: '마케팅'") for l in lines)


def test_keyword_vector_and_question_retrieval(child):
    out, lines = child('''
    add([
        {"text": "올해 마케팅 예산 계획을 정리했다", "id": "kw"},
        {"text": "전혀 다른 이야기", "embed": "마케팅 예산 계획", "id": "vec"},
        {"text": "분기 지출 현황 A", "id": "q-list", "meta": {"extracted_questions": ["마케팅 예산 계획은 무엇인가요?"]}},
        {"text": "분기 지출 현황 B", "id": "q-json",
         "meta": {"extracted_questions": json.dumps(["마케팅 예산 계획 검토 방법"], ensure_ascii=False)}},
        {"text": "분기 지출 현황 C", "id": "q-text", "meta": {"extracted_questions": "마케팅 예산 계획 수립"}},
        {"text": "분기 지출 현황 D", "id": "q-num", "meta": {"extracted_questions": 42}},
    ])
    # The fast profile switches question retrieval off; a call turns it on.
    results = run(proc.search("마케팅 예산 계획", "u1", {"top_k": 10, "use_enhanced_embedding": True}))
    emit({r["content"]: r["metadata"]["search_method"] for r in results})
    ''')
    assert out == {"올해 마케팅 예산 계획을 정리했다": "keyword", "전혀 다른 이야기": "vector",
                   "분기 지출 현황 A": "question", "분기 지출 현황 B": "question", "분기 지출 현황 C": "question",
                   "분기 지출 현황 D": "vector"}


def test_keywords_found_among_many_rows(child):
    # 500 rows of the same owner that hold neither keyword: the server's
    # arbitrary first 100 rows would almost never include the two targets.
    out, lines = child('''
    import random
    rnd = random.Random(5)
    filler = [{"text": "일반 문서 %d 내용 정리" % i, "id": "f%d" % i,
               "embedding": [rnd.uniform(-1, 1) for _ in range(32)]} for i in range(500)]
    targets = [{"text": "3분기 매출 증가 요약", "id": "t-2syl", "embedding": [rnd.uniform(-1, 1) for _ in range(32)]},
               {"text": "신규 마케팅 보고", "id": "t-word", "embedding": [rnd.uniform(-1, 1) for _ in range(32)]}]
    add(filler[:250] + targets + filler[250:])
    a = run(proc.search("매출", "u1"))
    b = run(proc.search("마케팅전략", "u1"))
    emit({"two_syllable": found(a, "keyword"), "contained_word": found(b, "keyword")})
    ''')
    assert out == {"two_syllable": ["3분기 매출 증가 요약"], "contained_word": ["신규 마케팅 보고"]}


def test_phrases_and_keyword_filters(child):
    out, lines = child('''
    add([
        {"text": "내년 매출 전망 자료", "id": "p1", "path": "/x/2024/a.txt", "date": "2024-05-01"},
        {"text": "매출의 전망 자료", "id": "p2", "path": "/x/2023/b.txt", "date": "2024-01-01"},
        {"text": "[A-1] 보고서 본문 매출", "id": "p3", "path": "/x/2024/c.txt", "date": "not-a-date"},
        {"text": "A-1 보고서 매출", "id": "p4", "path": "/x/2022/d.txt", "date": "2024-13-45"},
    ])
    def kw(query, **kwargs):
        return sorted(found(run(proc.search(query, "u1", **kwargs)), "keyword"))
    emit({
        "quoted": kw('올해 "매출 전망" 요약'),
        "bracketed": kw("[A-1] 보고서"),
        "source pattern": kw("매출", filters={"source": "%/2024/%"}),
        "pattern kept": kw("매출", filters={"source": "2024%"}),
        "source part": kw("매출", filters={"source": "2023"}),
        "source path": kw("매출", filters={"source": "/x/2022/d.txt"}),
        "file names": kw("매출", filters={"filename_in": ["b.txt", " c.txt "]}),
        "date from": kw("매출", filters={"date_from": "2024-03-01"}),
        "date to": kw("매출", filters={"date_to": "2024-03-01"}),
        "exact date": kw("매출", filters={"modification_date": "2024-01-01"}),
    })
    ''')
    assert out == {
        "quoted": ["내년 매출 전망 자료"],
        "bracketed": ["[A-1] 보고서 본문 매출"],
        "source pattern": ["[A-1] 보고서 본문 매출", "내년 매출 전망 자료"],
        "pattern kept": [],
        "source part": ["매출의 전망 자료"],
        "source path": ["A-1 보고서 매출"],
        "file names": ["[A-1] 보고서 본문 매출", "매출의 전망 자료"],
        "date from": ["내년 매출 전망 자료"],
        "date to": ["매출의 전망 자료"],
        "exact date": ["매출의 전망 자료"],
    }
    assert not any("키워드 프리서치 실패" in l for l in lines)


def test_fallback_keyword_wildcards_match_literally(child):
    out, lines = child('''
    add([
        {"text": "할인 50%_off 행사", "id": "lit"},
        {"text": "할인 50% x%_off 행사", "id": "decoy"},  # the unescaped pattern would match
    ])
    results = run(proc.search('"50%_off"', "u1"))
    emit(found(results, "keyword"))
    ''')
    assert out == ["할인 50%_off 행사"]
    assert "INFO: 데이터베이스 LIKE 쿼리 (키워드: '50%_off'): 1개 결과 (GIN index 사용)" in lines


def test_pool_and_inline_give_the_same_candidates(child):
    out, lines = child('''
    from concurrent.futures import ThreadPoolExecutor
    add([{"text": "마케팅 예산 계획 %d 정리" % i, "id": "c%d" % i} for i in range(12)]
        + [{"text": "다른 문서 %d" % i, "id": "o%d" % i} for i in range(6)])
    inline = run(proc.search("마케팅 예산 계획", "u1", {"top_k": 20}))
    with ThreadPoolExecutor(3) as pool:
        pooled = run(proc.search("마케팅 예산 계획", "u1", {"top_k": 20}, thread_pool=pool))
    key = lambda rs: sorted((r["content"], r["metadata"]["search_method"]) for r in rs)
    emit({"same": key(inline) == key(pooled), "keyword": len(found(inline, "keyword"))})
    ''')
    assert out == {"same": True, "keyword": 12}
    assert "INFO: ThreadPoolExecutor로 12개 문서의 키워드 매칭 병렬 처리" in lines


def bigram_scans(search_db):
    return int(search_db["sql"]("SELECT idx_scan FROM pg_stat_user_indexes "
                                "WHERE indexrelname = 'document_embeddings_chunk_text_bigrams'")[0])


def wait_for_scans(search_db, at_least, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        if bigram_scans(search_db) >= at_least:
            return True
        time.sleep(0.2)
    return False


@pytest.mark.parametrize("query,statements", [
    ("매출", 1),          # the pre-search only: the keyword is too short for the fallback
    ('"매출 전망 보고"', 2),  # the pre-search finds nothing, so the fallback runs too
])
def test_keyword_statements_use_the_bigram_index(child, search_db, query, statements):
    before = bigram_scans(search_db)
    child(f'''
    add([{{"text": "일반 문서 %d" % i, "id": "g%d" % i, "embedding": [0.1] * 32}} for i in range(50)])
    run(proc.search({query!r}, None, None, "project"))
    ''', env={"PGOPTIONS": "-c enable_seqscan=off"})
    # The counters reach the statistics when the child's sessions end.
    assert wait_for_scans(search_db, before + statements)
