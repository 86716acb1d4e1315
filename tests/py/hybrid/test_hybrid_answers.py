"""A whole search over documents ingested through process_document: a Korean
and an English question each find their document first, and the records
returned have the shape callers read (content plus metadata with source and
scores)."""
import textwrap

KOREAN = """# 스마트팜 수경재배 운영 안내

스마트팜 수경재배는 흙 대신 양액을 사용하여 작물을 기르는 방식이다. 양액의 전기전도도와 산도를 매일 측정하고,
온실의 온도와 습도를 센서로 관리한다.

## 양액 관리

수경재배 양액은 일주일마다 교체하며, 뿌리 상태를 확인하여 산소 공급을 조절한다. 스마트팜 제어기는 양액 농도가
기준을 벗어나면 경보를 보낸다.
"""

ENGLISH = """# Solar battery storage for homes

A solar battery storage system keeps the energy that rooftop panels produce during the day, so the household can use it
in the evening. Lithium iron phosphate batteries are common because they tolerate many charge cycles.

## Sizing the battery

Battery storage capacity is sized from the evening load and the daily solar yield. An inverter manages charging and
protects the battery from deep discharge.
"""

OTHER = """# 분기 회의록

회의에서는 다음 분기의 채용 계획과 사무실 이전 일정을 논의했다. 담당자는 예산안을 정리하여 다음 주까지 공유한다.
"""


def test_questions_find_their_documents_first(child, tmp_path):
    docs = tmp_path / "docs"
    owner = docs / "u1"
    owner.mkdir(parents=True)
    files = {"farm.md": KOREAN, "solar.md": ENGLISH, "minutes.md": OTHER}
    for name, text in files.items():
        (owner / name).write_text(text, encoding="utf-8")
    out, lines = child(textwrap.dedent(f'''
    docs = {str(owner)!r}
    stored = [proc.process_document(os.path.join(docs, n))["status"] for n in {sorted(files)!r}]
    answers = {{}}
    for question in ("스마트팜 수경재배 양액 관리 방법", "How is solar battery storage sized?"):
        results = run(proc.search(question, "u1"))
        answers[question] = [[os.path.basename(r["metadata"]["source"]), r["metadata"]["final_score"],
                              list(r), list(r["metadata"])[:2]] for r in results]
    emit({{"stored": stored, "answers": answers}})
    '''), env={"RAG_DOCS_PATH": str(docs)})
    assert out["stored"] == ["success"] * 3
    korean = out["answers"]["스마트팜 수경재배 양액 관리 방법"]
    english = out["answers"]["How is solar battery storage sized?"]
    assert korean and korean[0][0] == "farm.md", korean
    assert english and english[0][0] == "solar.md", english
    for name, score, top_keys, first_meta_keys in korean + english:
        assert top_keys == ["content", "metadata"] and first_meta_keys == ["source", "filename"]
        assert score >= 0.15
    assert "INFO: === 검색 품질 요약 ===" in lines


def test_whole_file_expansion_keeps_to_the_owner_of_the_match(child):
    out, lines = child('''
    plan = "태양광 배터리 저장 장치 설치 계획과 배터리 용량 산정 기준을 정리한 문서입니다. " * 3
    rows = [{"text": "%d. %s" % (i, plan), "owner": "shared", "path": "/data/shared/plan.txt", "index": i,
             "id": "s%d" % i} for i in (3, 1, 2)]
    rows += [{"text": "다른 소유자의 태양광 배터리 메모 %d" % i, "owner": "u2", "path": "/data/shared/plan.txt",
              "index": i, "id": "x%d" % i} for i in (1, 2)]
    add(rows)
    temp = {"large_context_chunking": "YES", "keyword_precision_threshold": 0.5}
    results = run(proc.search("태양광 배터리 저장", "u1", temp, "all"))
    anonymous = run(proc.search("태양광 배터리 저장", None, temp, "all"))
    normal = run(proc.search("태양광 배터리 저장", "u1", {"keyword_precision_threshold": 0.5}, "all"))
    shape = lambda rs: [[r["content"][:2], r["metadata"]["user_id"], r["metadata"]["is_large_context_chunk"],
                         r["metadata"]["final_score"] > 0] for r in rs]
    emit({"large": shape(results), "anonymous": shape(anonymous),
          "thresholds": normal[0]["metadata"]["thresholds"]["keyword_precision"] if normal else None,
          "normal": len(normal)})
    ''')
    # Every chunk of the shared file, in chunk order; none of the other owner's copy.
    expected = [["1.", "shared", True, True], ["2.", "shared", True, True], ["3.", "shared", True, True]]
    assert out["large"] == expected
    assert out["anonymous"] == expected
    # The call's threshold is reported, while the gate kept its own.
    assert out["thresholds"] == 0.5 and out["normal"] >= 1
    assert "INFO: 매칭된 파일 1개에서 모든 청크를 검색합니다." in lines
