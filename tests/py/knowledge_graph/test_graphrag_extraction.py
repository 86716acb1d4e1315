"""GraphRAGProcessor.extract_entities_and_relationships through the loopback
model server and the host's AIProvider stand-in, writing to the real database."""
import json

import pytest

from knowledge_graph.graphrag_tools import child_code

ON = {"enable_graphrag": True}

TEMPLATE = """**응답 형식 (정확히 이 구조를 따르세요):**
```json
{
    "entities": [
        {
            "name": "구체적인 엔티티명",
            "type": "허용된 유형 중 하나",
            "description": "간단한 설명"
        }
    ],
    "relationships": [
        {
            "source": "소스 엔티티명",
            "target": "타겟 엔티티명",
            "type": "허용된 관계 유형 중 하나",
            "description": "관계에 대한 설명",
            "weight": 1.0
        }
    ]
}
```

엔티티나 관계를 찾을 수 없다면 빈 배열로 응답하세요:
```json
{
    "entities": [],
    "relationships": []
}
```

지금 JSON으로만 응답하세요:"""


def expected_prompt(types, chunk):
    return ("\n당신은 텍스트 분석 전문가입니다. 다음 텍스트에서 엔티티와 관계를 추출하여 지식 그래프를 구성해야 합니다.\n\n"
            "**중요 지침:**\n1. 반드시 유효한 JSON 형식으로만 응답하세요\n2. 모든 괄호와 쉼표를 정확히 맞춰주세요\n"
            "3. 빈 배열이라도 반드시 JSON 구조를 유지하세요\n4. 텍스트에서 명시적으로 언급된 엔티티만 추출하세요\n\n"
            "**허용된 엔티티 유형:** " + types + "\n"
            "**허용된 관계 유형:** RELATED_TO, WORKS_FOR, LOCATED_IN, PRODUCES, COMPETES_WITH, OWNS, PART_OF, "
            "COLLABORATES_WITH\n\n**분석할 텍스트:**\n```\n" + chunk + "\n\n```\n\n" + TEMPLATE)


@pytest.mark.parametrize("config,types,chunk", [
    (None, "organization, person, geo, technology, product", "삼성전자는 수원에 있다."),
    ({"RAG_GRAPHRAG_ENTITY_TYPES": "회사, 인물 ,"}, "회사,  인물 , ", "첫 줄\n둘째 줄\n\n  셋째 줄  "),
])
def test_prompt_and_request(run_graph, llm, config, types, chunk):
    llm.push('{"entities": [], "relationships": []}')
    run = run_graph(child_code(f"""
        p = d.GraphRAGProcessor({config!r})
        out(p.extract_entities_and_relationships({chunk!r}, None, "무시되는 출처.pdf"))
    """), check_idle=False)
    assert run.results == [{"entities": [], "relationships": []}]
    [(method, path, body)] = llm.requests
    request = json.loads(body)
    assert (method, path) == ("POST", "/api/chat")
    assert request["messages"] == [{"role": "user", "content": expected_prompt(types, chunk)}]
    assert request["options"] == {"num_predict": 4000}
    lines = run.lines()
    start = lines.index("INFO: [GraphRAG] AIProvider 호출 시작...")
    assert lines[start:start + 5] == [
        "INFO: [GraphRAG] AIProvider 호출 시작...", "INFO: [GraphRAG] 시스템 기본 모델 사용: ollama/pelduran:latest",
        "INFO: [GraphRAG] AI 응답 상태: 성공", "INFO: [GraphRAG] AI 응답 길이: 37 chars",
        "INFO: [GraphRAG] JSON 파싱 시도 - start: 0, end: 37"]


def graph_lines(run):
    return [l for l in run.lines() if "[GraphRAG]" in l or "추출 실패" in l]


def test_a_failing_model_call(run_graph, llm):
    llm.next_status = 500
    run = run_graph(child_code("""
        p = d.GraphRAGProcessor()
        out(p.extract_entities_and_relationships("텍스트", user_id="u1"))
    """), check_idle=False)
    assert run.results == [[]] and len(llm.requests) == 1
    assert graph_lines(run)[-4:] == [
        "INFO: [GraphRAG] AIProvider 호출 시작...", "INFO: [GraphRAG] 시스템 기본 모델 사용: ollama/pelduran:latest",
        "INFO: [GraphRAG] AI 응답 상태: 실패 - HTTP Error 500: Internal Server Error",
        "ERROR: [GraphRAG] API 호출 실패: HTTP Error 500: Internal Server Error"]


FORTY = '{"entities": [],    "relationships": []}'
assert len(FORTY) == 40

REPLY_CASES = [
    # (what, reply, lines after the length line (prefix "[GraphRAG] " added), result)
    ("nine letters padded", "  \n abcdefghi \n\n", ["INFO: AI 응답이 비어있거나 너무 짧음 (길이: 16)"], []),
    ("empty", "", ["INFO: AI 응답이 비어있거나 너무 짧음 (길이: 0)"], []),
    ("ten letters", "abcdefghij", ["INFO: JSON 파싱 시도 - start: -1, end: 0", "ERROR: 응답에서 JSON을 찾을 수 없음"], []),
    ("no closing brace", "앞말 { 뒤말 그리고 더", ["INFO: JSON 파싱 시도 - start: 3, end: 0",
                                              "ERROR: 응답에서 JSON을 찾을 수 없음"], []),
    ("closing brace first", "끝 } 그리고 시작 { 입니다", ["INFO: JSON 파싱 시도 - start: 11, end: 3",
                                                  "ERROR: 응답에서 JSON을 찾을 수 없음"], []),
    ("two opening one closing", '{"entities": [], "relationships": [], "x": {"y": 1}',
     ["INFO: JSON 파싱 시도 - start: 0, end: 51",
      'INFO: 추출된 JSON 문자열: {"entities": [], "relationships": [], "x": {"y": 1}...',
      "INFO: JSON 괄호 불일치 - 열기: 2, 닫기: 1", "INFO: JSON 복구 시도 - 1개 닫는 괄호 추가",
      "INFO: 파싱된 엔티티 수: 0", "INFO: 파싱된 관계 수: 0", "INFO: Graph 추출 완료: 총 엔티티 0개, 관계 0개"],
     {"entities": [], "relationships": []}),
    ("more closing than opening", '{"entities": [], "relationships": []}}',
     ["INFO: JSON 파싱 시도 - start: 0, end: 38",
      'INFO: 추출된 JSON 문자열: {"entities": [], "relationships": []}}...',
      "INFO: JSON 괄호 불일치 - 열기: 1, 닫기: 2",
      "INFO: JSON 파싱 실패: Extra data: line 1 column 38 (char 37)",
      'INFO: 파싱 실패한 텍스트 (처음 500자): {"entities": [], "relationships": []}}',
      "INFO: JSON 복구 재시도 중..."], []),
    ("forty characters logged whole", "```json\n" + FORTY + "\n```",
     ["INFO: JSON 파싱 시도 - start: 8, end: 48", "INFO: 추출된 JSON 문자열: " + FORTY + "...",
      "INFO: 파싱된 엔티티 수: 0", "INFO: 파싱된 관계 수: 0", "INFO: Graph 추출 완료: 총 엔티티 0개, 관계 0개"],
     {"entities": [], "relationships": []}),
    ("hangul counted in characters", "가나다라마바사아자차카타" + FORTY,
     ["INFO: JSON 파싱 시도 - start: 12, end: 52", "INFO: 추출된 JSON 문자열: " + FORTY + "...",
      "INFO: 파싱된 엔티티 수: 0", "INFO: 파싱된 관계 수: 0", "INFO: Graph 추출 완료: 총 엔티티 0개, 관계 0개"],
     {"entities": [], "relationships": []}),
    ("long json cut at 300", '{"entities": [{"name": "' + "가" * 400 + '"}]}',
     ["INFO: JSON 파싱 시도 - start: 0, end: 428",
      'INFO: 추출된 JSON 문자열: {"entities": [{"name": "' + "가" * 276 + "..."], None),
    ("repair retry returns unwritten items", '{"entities": [{"name": "A{", "type": "t"}], "relationships": []}',
     ["INFO: JSON 파싱 시도 - start: 0, end: 64",
      'INFO: 추출된 JSON 문자열: {"entities": [{"name": "A{", "type": "t"}], "relationships": []}...',
      "INFO: JSON 괄호 불일치 - 열기: 3, 닫기: 2", "INFO: JSON 복구 시도 - 1개 닫는 괄호 추가",
      "INFO: JSON 파싱 실패: Extra data: line 1 column 65 (char 64)",
      'INFO: 파싱 실패한 텍스트 (처음 500자): {"entities": [{"name": "A{", "type": "t"}], "relationships": []}',
      "INFO: JSON 복구 재시도 중...", "INFO: JSON 복구 성공: 엔티티 1개, 관계 0개"],
     {"entities": [{"name": "A{", "type": "t", "source_documents": ["c.pdf_chunk_1"]}], "relationships": []}),
    ("prose before a broken object", '다음과 같습니다: {"entities": [{"name": "A{"}], "relationships": []}',
     ["INFO: JSON 파싱 시도 - start: 10, end: 61",
      'INFO: 추출된 JSON 문자열: {"entities": [{"name": "A{"}], "relationships": []}...',
      "INFO: JSON 괄호 불일치 - 열기: 3, 닫기: 2", "INFO: JSON 복구 시도 - 1개 닫는 괄호 추가",
      "INFO: JSON 파싱 실패: Extra data: line 1 column 52 (char 51)",
      'INFO: 파싱 실패한 텍스트 (처음 500자): 다음과 같습니다: {"entities": [{"name": "A{"}], "relationships": []}',
      "INFO: JSON 복구 재시도 중..."], []),
]


@pytest.mark.parametrize("what,reply,after,result", REPLY_CASES, ids=[c[0] for c in REPLY_CASES])
def test_reply_checks(graph_db, run_graph, llm, what, reply, after, result):
    llm.push(reply)
    run = run_graph(child_code("""
        p = d.GraphRAGProcessor()
        out(p.extract_entities_and_relationships("텍스트", "c.pdf_chunk_1", user_id="u1"))
        out(sql("SELECT count(*) FROM graph_entities")[0][0])
    """, overrides=ON))
    lines = graph_lines(run)
    i = lines.index(f"INFO: [GraphRAG] AI 응답 길이: {len(reply)} chars")
    got = [l.replace("[GraphRAG] ", "", 1) for l in lines[i + 1:]]
    assert got[:len(after)] == after
    if result is not None:
        assert got == after
        assert run.results[0] == result
    assert run.results[1] == 0


def rows(run_sql):
    entities = run_sql("SELECT coalesce(json_agg(json_build_array(id, name, type, description, source_documents, "
                       "user_id) ORDER BY id), '[]') FROM graph_entities")
    rels = run_sql("SELECT coalesce(json_agg(json_build_array(source_entity_id, target_entity_id, relationship_type, "
                   "description, weight, source_documents, user_id) ORDER BY id), '[]') FROM graph_relationships")
    return json.loads(entities[0]), json.loads(rels[0])


SRC = ["보고서.pdf_chunk_3"]

WRITE_CASES = [
    # (what, reply object, expected entity rows (name, type), relationship rows (source name, target name, type,
    #  weight), lines that must appear, result or "empty")
    ("entity without a name",
     {"entities": [{"type": "person"}, {"name": "", "type": "x"}, {"name": "A", "type": "org"}], "relationships": []},
     [("A", "org")], [],
     ["ERROR: [GraphRAG] 엔티티 이름이 없어 건너뜀: {'type': 'person'}",
      "ERROR: [GraphRAG] 엔티티 이름이 없어 건너뜀: {'name': '', 'type': 'x'}"], "all"),
    ("two entities named A resolve to the second",
     {"entities": [{"name": "A", "type": "t1"}, {"name": "A", "type": "t2"}, {"name": "B", "type": "t"}],
      "relationships": [{"source": "A", "target": "B", "type": "OWNS", "weight": 0.5}]},
     [("A", "t1"), ("A", "t2"), ("B", "t")], [(("A", "t2"), ("B", "t"), "OWNS", 0.5)], [], "all"),
    ("an end differing in letter case",
     {"entities": [{"name": "Apple", "type": "org"}], "relationships": [{"source": "apple", "target": "Apple"}]},
     [("Apple", "org")], [],
     ["ERROR: [GraphRAG] 관계 추가 실패 - 찾을 수 없는 엔티티: ['apple'], 관계: {'source': 'apple', 'target': 'Apple'}"],
     "all"),
    ("from and to",
     {"entities": [{"name": "A", "type": "t"}, {"name": "B", "type": "t"}],
      "relationships": [{"from": "A", "to": "B", "type": "PART_OF"}, {"source": "", "from": "B", "target": "A"}]},
     [("A", "t"), ("B", "t")], [(("A", "t"), ("B", "t"), "PART_OF", 1.0), (("B", "t"), ("A", "t"), "RELATED_TO", 1.0)],
     [], "all"),
    ("type missing against type null",
     {"entities": [{"name": "A", "type": "t"}, {"name": "B", "type": "t"}],
      "relationships": [{"source": "A", "target": "B"}, {"source": "B", "target": "A", "type": None}]},
     [("A", "t"), ("B", "t")], [(("A", "t"), ("B", "t"), "RELATED_TO", 1.0), (("B", "t"), ("A", "t"), None, 1.0)],
     [], "all"),
    ("weight as text and a refused weight",
     {"entities": [{"name": "A", "type": "t"}, {"name": "B", "type": "t"}],
      "relationships": [{"source": "A", "target": "B", "weight": "0.8"}, {"source": "B", "target": "A", "weight": "높음"},
                        {"source": "B", "target": "A", "weight": None}]},
     [("A", "t"), ("B", "t")], [(("A", "t"), ("B", "t"), "RELATED_TO", 0.8), (("B", "t"), ("A", "t"), "RELATED_TO", None)],
     ["INFO: [GraphRAG] 관계 추가 실패: ERROR:  invalid input syntax for type double precision: \"높음\""], "all"),
    ("only A written",
     {"entities": [{"name": "A", "type": "t"}, {"name": "B"}], "relationships": [{"source": "A", "target": "B"}]},
     [("A", "t")], [],
     ["ERROR: [GraphRAG] 관계 추가 실패 - 찾을 수 없는 엔티티: ['B'], 관계: {'source': 'A', 'target': 'B'}"], "all"),
    ("an entity that is plain text",
     {"entities": ["그냥 텍스트", {"name": "A", "type": "t"}], "relationships": []},
     [("A", "t")], [],
     ["INFO: [GraphRAG] 엔티티 추가 실패: 그냥 텍스트, 오류: 'str' object has no attribute 'get'",
      "INFO: [GraphRAG] 예상치 못한 파싱 오류: 'str' object does not support item assignment"], "empty"),
    ("entities null", {"entities": None, "relationships": [{"source": "A", "target": "B"}]}, [], [],
     ["INFO: [GraphRAG] 예상치 못한 파싱 오류: object of type 'NoneType' has no len()"], "empty"),
    ("an unhashable end",
     {"entities": [{"name": "A", "type": "t"}], "relationships": [{"source": ["A"], "target": "A"}]},
     [("A", "t")], [],
     ["INFO: [GraphRAG] 관계 추가 실패: {'source': ['A'], 'target': 'A'}, 오류: unhashable type: 'list'"], "all"),
]


@pytest.mark.parametrize("what,reply,entities,rels,lines,result", WRITE_CASES, ids=[c[0] for c in WRITE_CASES])
def test_reply_parsing_and_writing(graph_db, run_graph, llm, what, reply, entities, rels, lines, result):
    llm.push(json.dumps(reply, ensure_ascii=False))
    run = run_graph(child_code("""
        p = d.GraphRAGProcessor()
        out(p.extract_entities_and_relationships("텍스트", "보고서.pdf_chunk_3", None, "u1"))
    """, overrides=ON))
    got = run.lines()
    for line in lines:
        assert any(l.startswith(line) for l in got), (line, got)
    if result == "empty":
        assert run.results == [[]]
    else:
        expected = json.loads(json.dumps(reply))
        for item in expected["entities"]:
            item["source_documents"] = SRC
        assert run.results == [expected]
    ent_rows, rel_rows = rows(graph_db["sql"])
    assert [(r[1], r[2]) for r in ent_rows] == entities
    assert all(r[4] == SRC and r[5] == "u1" for r in ent_rows)
    by_id = {r[0]: (r[1], r[2]) for r in ent_rows}
    assert [(by_id[r[0]], by_id[r[1]], r[2], r[4]) for r in rel_rows] == rels
    assert all(r[5] == SRC and r[6] == "u1" for r in rel_rows)


def test_without_a_store(run_graph, llm):
    llm.push('{"entities": [{"name": "A", "type": "t"}, {"name": "B"}], '
             '"relationships": [{"source": "A", "target": "B"}]}')
    run = run_graph(child_code("""
        p = d.GraphRAGProcessor()
        out(p.extract_entities_and_relationships("텍스트", "x_chunk_1", user_id="u1"))
    """), check_idle=False)
    assert run.results == [{"entities": [{"name": "A", "type": "t", "source_documents": ["x_chunk_1"]},
                                         {"name": "B", "source_documents": ["x_chunk_1"]}],
                            "relationships": [{"source": "A", "target": "B"}]}]
    lines = graph_lines(run)
    assert lines[-4:] == [
        "INFO: [GraphRAG] 엔티티 추가 실패: {'name': 'A', 'type': 't'}, 오류: 'NoneType' object has no attribute 'add_entity'",
        "INFO: [GraphRAG] 엔티티 추가 실패: {'name': 'B'}, 오류: 'NoneType' object has no attribute 'add_entity'",
        "ERROR: [GraphRAG] 관계 추가 실패 - 찾을 수 없는 엔티티: ['A', 'B'], 관계: {'source': 'A', 'target': 'B'}",
        "INFO: [GraphRAG] Graph 추출 완료: 총 엔티티 2개, 관계 1개"]


def test_a_host_without_ai_provider(run_graph, llm):
    run = run_graph(child_code("""
        import utils
        del utils.AIProvider
        p = d.GraphRAGProcessor()
        out(p.extract_entities_and_relationships("텍스트"))
    """), check_idle=False)
    assert run.results == [[]] and not llm.requests
    assert run.lines()[-1] == "INFO: 엔티티 추출 실패: module 'utils' has no attribute 'AIProvider'"


def test_owner_and_labels_under_concurrency(graph_db, run_graph, llm):
    llm.rules = [("첫째 문서", '{"entities": [{"name": "알파", "type": "t"}, {"name": "베타", "type": "t"}], '
                              '"relationships": [{"source": "알파", "target": "베타"}]}'),
                 ("둘째 문서", '{"entities": [{"name": "감마", "type": "t"}, {"name": "델타", "type": "t"}], '
                              '"relationships": [{"source": "델타", "target": "감마"}]}')]
    llm.hold_replies(2)  # neither reply goes out before both requests are in
    run = run_graph(child_code("""
        import threading
        p = d.GraphRAGProcessor()
        results = {}
        def work(user, chunk, text):
            results[user] = p.extract_entities_and_relationships(text, chunk, user_id=user)
        ts = [threading.Thread(target=work, args=("u1", "a.pdf_chunk_1", "첫째 문서")),
              threading.Thread(target=work, args=("u2", "b.pdf_chunk_1", "둘째 문서"))]
        [t.start() for t in ts]; [t.join() for t in ts]
        out(sorted((u, [e["name"] for e in r["entities"]]) for u, r in results.items()))
    """, overrides=ON))
    assert run.results == [[["u1", ["알파", "베타"]], ["u2", ["감마", "델타"]]]]
    ent_rows, rel_rows = rows(graph_db["sql"])
    owners = {"알파": ("u1", ["a.pdf_chunk_1"]), "베타": ("u1", ["a.pdf_chunk_1"]),
              "감마": ("u2", ["b.pdf_chunk_1"]), "델타": ("u2", ["b.pdf_chunk_1"])}
    assert sorted(r[1] for r in ent_rows) == sorted(owners)
    for r in ent_rows:
        assert (r[5], r[4]) == owners[r[1]]
    names = {r[0]: r[1] for r in ent_rows}
    assert sorted((names[r[0]], names[r[1]], r[6], r[5]) for r in rel_rows) == [
        ("델타", "감마", "u2", ["b.pdf_chunk_1"]), ("알파", "베타", "u1", ["a.pdf_chunk_1"])]


def test_a_call_without_an_owner_writes_nothing(graph_db, run_graph, llm):
    reply = '{"entities": [{"name": "A", "type": "t"}], "relationships": []}'
    llm.push(reply, reply)
    run = run_graph(child_code("""
        p = d.GraphRAGProcessor()
        out(p.extract_entities_and_relationships("텍스트", "c_chunk_1"))
        p.knowledge_graph.user_id = "alice"
        out(p.extract_entities_and_relationships("텍스트", "c_chunk_1"))
        out([p.knowledge_graph.user_id, sql("SELECT count(*) FROM graph_entities")[0][0]])
    """, overrides=ON))
    item = {"name": "A", "type": "t", "source_documents": ["c_chunk_1"]}
    assert run.results == [{"entities": [item], "relationships": []}] * 2 + [["alice", 0]]
    assert run.lines().count("ERROR: [GraphRAG] user_id가 설정되지 않았습니다: None") == 2
