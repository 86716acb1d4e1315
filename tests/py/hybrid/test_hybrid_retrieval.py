"""The three retrievals against the real database with the tiny model: rows
stored as ingestion stores them, each search in a child interpreter. The
candidates a search retrieved are read from its scoring lines: one gate line
per merged candidate, keyword candidates first (as many as the combination
line counts), each naming the candidate's source, which these rows make
unique."""
import re
import textwrap
import time

import pytest

# Rows without a path get one that names their text.
ADD_T = '''
def add_t(rows):
    add([dict(r, path=r.get("path", "/t/" + r["text"])) for r in rows])
'''


def scored(lines):
    """Per search, in order: {"keyword": [sources], "other": [sources]} of the merged candidates."""
    searches = []
    for line in lines:
        if line.startswith("INFO: [DocumentProcessor] 검색 수행 - 쿼리: "):
            searches.append({"keyword": [], "other": [], "k": 0, "left": 0})
        elif searches and line.startswith("INFO: 🚀 50% 결합: "):
            m = re.search(r"키워드 (\d+)개 \+ 벡터 (\d+)개", line)
            searches[-1].update(k=int(m[1]), left=int(m[1]) + int(m[2]))
        elif searches and searches[-1]["left"] and line.startswith(("INFO: [PASS] ", "INFO: [FAIL] ")):
            s = searches[-1]
            source = line.split("] ", 1)[1].split(" - ", 1)[0]
            (s["keyword"] if len(s["keyword"]) < s["k"] else s["other"]).append(source)
            s["left"] -= 1
    return [{"keyword": s["keyword"], "other": s["other"]} for s in searches]


def texts(sources):
    return sorted(src[len("/t/"):] for src in sources)


OWNERS_SCRIPT = '''
rows = []
for owner in ("u1", "u2", "shared", "support"):
    rows.append({"text": "마케팅 예산 계획 초안 (%s)" % owner, "owner": owner, "path": "/data/%s/plan.txt" % owner,
                 "id": "plan-" + owner})
    rows.append({"text": "분기 보고 (%s)" % owner, "owner": owner, "path": "/data/%s/other.txt" % owner,
                 "id": "other-" + owner, "embed": "마케팅 예산 계획"})
add(rows)
for name, user, scope in CASES:
    run(proc.search("마케팅 예산 계획", user, {"top_k": 10}, scope))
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
    _, lines = child(f"CASES = {cases!r}\n" + OWNERS_SCRIPT)
    searches = scored(lines)
    assert len(searches) == len(SCOPES)
    for (name, _, _, owners), s in zip(SCOPES, searches):
        assert sorted({src.split("/")[2] for src in s["keyword"] + s["other"]}) == owners, name
        if owners:
            # Each owner has one keyword chunk: pre-search, fallback and vector retrieval all ran.
            assert s["keyword"] and s["other"], name
    assert any(l.startswith("INFO: 데이터베이스 LIKE 쿼리 (키워드: '마케팅'") for l in lines)


def test_keyword_vector_and_question_retrieval(child):
    _, lines = child(ADD_T + textwrap.dedent('''
    add_t([
        {"text": "올해 마케팅 예산 계획을 정리했다", "id": "kw"},
        {"text": "전혀 다른 이야기", "embed": "마케팅 예산 계획", "id": "vec"},
        {"text": "분기 지출 현황 A", "id": "q-list", "meta": {"extracted_questions": ["마케팅 예산 계획은 무엇인가요?"]}},
        {"text": "분기 지출 현황 B", "id": "q-json",
         "meta": {"extracted_questions": json.dumps(["마케팅 예산 계획 검토 방법"], ensure_ascii=False)}},
        {"text": "분기 지출 현황 C", "id": "q-text", "meta": {"extracted_questions": "마케팅 예산 계획 수립"}},
        {"text": "분기 지출 현황 D", "id": "q-num", "meta": {"extracted_questions": 42}},
    ])
    # The fast profile switches question retrieval off; a call turns it on.
    run(proc.search("마케팅 예산 계획", "u1", {"top_k": 10, "use_enhanced_embedding": True}))
    '''))
    s, = scored(lines)
    assert texts(s["keyword"]) == ["올해 마케팅 예산 계획을 정리했다"]
    assert texts(s["other"]) == sorted(["전혀 다른 이야기", "분기 지출 현황 A", "분기 지출 현황 B", "분기 지출 현황 C",
                                        "분기 지출 현황 D"])
    assert "INFO: [질문검색] 3개 질문 매칭 결과 발견 (벡터 검색 결과만 검색)" in lines
    asked = sorted(l.split("질문: '", 1)[1].split("...'", 1)[0] for l in lines if "] 질문: '" in l)
    assert asked == sorted(["마케팅 예산 계획은 무엇인가요?", "마케팅 예산 계획 검토 방법", "마케팅 예산 계획 수립"])


def test_keywords_found_among_many_rows(child):
    # 500 rows of the same owner that hold neither keyword: the server's
    # arbitrary first 100 rows would almost never include the two targets.
    _, lines = child(ADD_T + textwrap.dedent('''
    import random
    rnd = random.Random(5)
    filler = [{"text": "일반 문서 %d 내용 정리" % i, "id": "f%d" % i,
               "embedding": [rnd.uniform(-1, 1) for _ in range(32)]} for i in range(500)]
    targets = [{"text": "3분기 매출 증가 요약", "id": "t-2syl", "embedding": [rnd.uniform(-1, 1) for _ in range(32)]},
               {"text": "신규 마케팅 보고", "id": "t-word", "embedding": [rnd.uniform(-1, 1) for _ in range(32)]}]
    add_t(filler[:250] + targets + filler[250:])
    run(proc.search("매출", "u1"))
    run(proc.search("마케팅전략", "u1"))
    '''))
    a, b = scored(lines)
    assert texts(a["keyword"]) == ["3분기 매출 증가 요약"]
    assert texts(b["keyword"]) == ["신규 마케팅 보고"]


def test_phrases_and_keyword_filters(child):
    cases = [
        ("quoted", '올해 "매출 전망" 요약', {}),
        ("bracketed", "[A-1] 보고서", {}),
        ("source pattern", "매출", {"filters": {"source": "%/2024/%"}}),
        ("pattern kept", "매출", {"filters": {"source": "2024%"}}),
        ("source part", "매출", {"filters": {"source": "2023"}}),
        ("source path", "매출", {"filters": {"source": "/x/2022/d.txt"}}),
        ("file names", "매출", {"filters": {"filename_in": ["b.txt", " c.txt "]}}),
        ("date from", "매출", {"filters": {"date_from": "2024-03-01"}}),
        ("date to", "매출", {"filters": {"date_to": "2024-03-01"}}),
        ("exact date", "매출", {"filters": {"modification_date": "2024-01-01"}}),
    ]
    _, lines = child(f"CASES = {cases!r}\n" + textwrap.dedent('''
    add([
        {"text": "내년 매출 전망 자료", "id": "p1", "path": "/x/2024/a.txt", "date": "2024-05-01"},
        {"text": "매출의 전망 자료", "id": "p2", "path": "/x/2023/b.txt", "date": "2024-01-01"},
        {"text": "[A-1] 보고서 본문 매출", "id": "p3", "path": "/x/2024/c.txt", "date": "not-a-date"},
        {"text": "A-1 보고서 매출", "id": "p4", "path": "/x/2022/d.txt", "date": "2024-13-45"},
    ])
    for name, query, kwargs in CASES:
        run(proc.search(query, "u1", **kwargs))
    '''))
    by_path = {"/x/2024/a.txt": "내년 매출 전망 자료", "/x/2023/b.txt": "매출의 전망 자료",
               "/x/2024/c.txt": "[A-1] 보고서 본문 매출", "/x/2022/d.txt": "A-1 보고서 매출"}
    searches = scored(lines)
    assert len(searches) == len(cases)
    out = {name: sorted(by_path[p] for p in s["keyword"]) for (name, _, _), s in zip(cases, searches)}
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
    _, lines = child(ADD_T + textwrap.dedent('''
    add_t([
        {"text": "할인 50%_off 행사", "id": "lit"},
        {"text": "할인 50% x%_off 행사", "id": "decoy"},  # the unescaped pattern would match
    ])
    run(proc.search('"50%_off"', "u1"))
    '''))
    s, = scored(lines)
    assert texts(s["keyword"]) == ["할인 50%_off 행사"]
    assert "INFO: 데이터베이스 LIKE 쿼리 (키워드: '50%_off'): 1개 결과 (GIN index 사용)" in lines


def test_pool_and_inline_give_the_same_candidates(child):
    _, lines = child(ADD_T + textwrap.dedent('''
    from concurrent.futures import ThreadPoolExecutor
    add_t([{"text": "마케팅 예산 계획 %d 정리" % i, "id": "c%d" % i} for i in range(12)]
          + [{"text": "다른 문서 %d" % i, "id": "o%d" % i} for i in range(6)])
    run(proc.search("마케팅 예산 계획", "u1", {"top_k": 20}))
    with ThreadPoolExecutor(3) as pool:
        run(proc.search("마케팅 예산 계획", "u1", {"top_k": 20}, thread_pool=pool))
    '''))
    inline, pooled = scored(lines)
    key = lambda s: (sorted(s["keyword"]), sorted(s["other"]))
    assert key(inline) == key(pooled)
    assert len(inline["keyword"]) == 12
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


def settled_bigram_calls(search_db, at_least, timeout=15.0):
    """text_bigrams() calls counted so far, once the child's sessions have reported theirs."""
    def calls():
        rows = search_db["sql"]("SELECT calls FROM pg_stat_user_functions WHERE funcname = 'text_bigrams'")
        return int(rows[0]) if rows else 0
    end = time.time() + timeout
    last = calls()
    while time.time() < end:
        time.sleep(0.5)
        now = calls()
        if now >= at_least and now == last:
            return now
        last = now
    return last


@pytest.mark.parametrize("query", ["매출", '"매출 계획 보고"'])
def test_keyword_statements_compute_no_stored_rows_bigrams(child, search_db, query):
    # A stored row's bigrams come from the index alone: computing them again
    # for a long chunk (a whole CSV file is stored as one) takes seconds. The
    # owner condition invites a plan that reads the owner's rows and tests
    # each; inserting computes each row's bigrams once. Only the module's own
    # sessions are counted: an ANALYZE, which autovacuum may start at any time,
    # computes the bigrams of the rows it samples.
    rows = 60
    owner = f"ROLE {search_db['user']} IN DATABASE {search_db['name']}"
    search_db["sql"](f"ALTER {owner} SET track_functions = 'all'")
    try:
        before = settled_bigram_calls(search_db, 0, timeout=1.0)
        child(f'''
        add([{{"text": "매출 계획 보고서 %d" % i, "id": "m%d" % i, "embedding": [0.1] * 32}} for i in range({rows})])
        run(proc.search({query!r}, "u1"))
        ''')
        calls = settled_bigram_calls(search_db, before + rows) - before
    finally:
        search_db["sql"](f"ALTER {owner} RESET track_functions")
    assert rows <= calls < rows + 20



def test_long_chunks_match_anywhere_in_them(child):
    # A whole CSV file is stored as one chunk of megabytes, so the statements
    # try a chunk's start before the whole of it: a keyword far into a long
    # chunk, in other letter case, still finds it. "/t/none" holds only filler,
    # which shares no three letters with the keywords.
    _, lines = child('''
    filler = "lumen ipsum dolphin " * 4500  # 90,000 characters
    add([{"text": "Budget forecast " + filler, "path": "/t/start", "id": "start"},
         {"text": filler + "BUDGET FORECAST", "path": "/t/late", "id": "late"},
         {"text": filler, "path": "/t/none", "id": "none"},
         {"text": "budget forecast", "path": "/t/short", "id": "short"}])
    run(proc.search("budget forecast", "u1", {"top_k": 10}))
    run(proc.search('"budget forecast"', "u1", {"top_k": 10}))
    ''')
    words, phrase = scored(lines)
    assert sorted(words["keyword"]) == ["/t/late", "/t/short", "/t/start"]
    # The phrase test of the pre-search is case-sensitive, which leaves one
    # candidate: the fallback's case-insensitive statement finds the others.
    assert "INFO: 데이터베이스 LIKE 쿼리 (키워드: 'budget forecast'): 3개 결과 (GIN index 사용)" in lines
    assert sorted(phrase["keyword"]) == ["/t/late", "/t/short", "/t/start"]

FILTER_CASES = [
    # name, filters, the files every retrieval may draw on, rows the fallback keeps for "마케팅"
    ("file name list", {"filename_in": ["b.txt"]}, ["b.txt"], 1),
    ("file name text", {"filename_in": "c.txt"}, ["c.txt"], 0),
    ("source path", {"source": "/x/2023/b.txt"}, ["b.txt"], 1),
    ("source path of a vector hit", {"source": "/x/2024/c.txt"}, ["c.txt"], 0),
    ("source pattern", {"source": "%/2024/%"}, ["a.txt", "c.txt"], 1),
    ("source part", {"source": "2023"}, ["b.txt"], 1),
    ("source part of a vector hit", {"source": "y"}, ["d.txt"], 0),
    ("date to", {"date_to": "2023-06-01"}, ["c.txt"], 0),
    ("exact date", {"modification_date": "2023-01-01"}, ["c.txt"], 0),
    ("date from", {"date_from": "2024-01-01"}, ["a.txt", "b.txt", "d.txt"], 2),
]


def test_every_retrieval_keeps_to_the_callers_file_filters(child):
    # Rows laid out as ingestion writes them: the base name in metadata
    # "source", the path in "full_path" (and so in the row's source column).
    cases = [(name, filters) for name, filters, _, _ in FILTER_CASES]
    _, lines = child(f"CASES = {cases!r}\n" + textwrap.dedent('''
    question = {"extracted_questions": ["마케팅 예산 계획은 무엇인가요?"]}
    rows = [
        {"text": "마케팅 예산 계획 초안", "path": "/x/2024/a.txt"},
        {"text": "마케팅 예산 집행 결과", "path": "/x/2023/b.txt"},
        {"text": "분기 보고", "path": "/x/2024/c.txt", "embed": "마케팅 예산 계획", "meta": question,
         "date": "2023-01-01"},
        {"text": "회의록", "path": "/y/d.txt", "embed": "마케팅 예산 계획", "meta": question},
    ]
    for i, r in enumerate(rows):
        r["id"] = "f%d" % i
        r["meta"] = dict(r.get("meta", {}), source=os.path.basename(r["path"]), full_path=r["path"])
    add(rows)
    for name, filters in CASES:
        run(proc.search("마케팅 예산 계획", "u1", {"top_k": 10, "use_enhanced_embedding": True}, filters=filters))
    '''))
    searches = scored(lines)
    fallback = [int(l.split("): ", 1)[1].split("개", 1)[0]) for l in lines
                if l.startswith("INFO: 데이터베이스 LIKE 쿼리 (키워드: '마케팅')")]
    assert len(searches) == len(fallback) == len(FILTER_CASES)
    for (name, _, files, kept), s, rows in zip(FILTER_CASES, searches, fallback):
        assert sorted(set(s["keyword"] + s["other"])) == files, name
        assert rows == kept, name
