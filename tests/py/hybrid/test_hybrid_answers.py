"""A whole search over documents ingested through process_document: a Korean
and an English question each find their document first, and the records
returned have the shape callers read (content plus metadata with source and
scores)."""
import textwrap

from shared_fixtures import redis_server  # noqa: F401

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


# The batch command line as a user starts it, its Redis pointed at the test's own.
BATCH = """
from plugins.rag.docmill import _core
_core._set_redis_endpoint("127.0.0.1", {port}, 0)
import runpy, sys
sys.argv = ["docmill", {path!r}]
runpy.run_module("plugins.rag.docmill", run_name="__main__", alter_sys=True)
"""


def test_whole_file_expansion_of_documents_the_entry_points_stored(child, tmp_path, redis_server):
    # Ingestion keeps the base name in metadata "source" and the absolute path
    # in the row's source column: the expansion must find the file by its path.
    docs = tmp_path / "docs"
    owner = docs / "u1"
    owner.mkdir(parents=True)
    # Several chunks each, whatever the chunk size.
    farm = KOREAN + "".join(f"\n## 온실 구역 {i}\n\n구역 {i}의 수경재배 베드는 양액 순환 펌프와 배수 밸브를 점검하고, "
                            f"작물 생육 단계에 맞추어 급액 횟수와 광량을 기록한다. 점검 결과는 제어기 일지에 남긴다.\n"
                            for i in range(1, 13))
    solar = ENGLISH + "".join(f"\n## Site survey {i}\n\nSurvey {i} records the roof orientation, the shading "
                              f"through the year and the cable route from the panels to the inverter, and "
                              f"notes where the battery cabinet can stand with enough ventilation.\n"
                              for i in range(1, 13))
    (owner / "farm.md").write_text(farm, encoding="utf-8")
    (owner / "solar.md").write_text(solar, encoding="utf-8")
    out, lines = child(textwrap.dedent(f'''
    import subprocess
    batch = subprocess.run([sys.executable, "-c", {BATCH!r}.format(port={redis_server.port},
                                                                   path={str(owner / "solar.md")!r})],
                           capture_output=True, text=True, timeout=300)
    assert batch.returncode == 0, batch.stdout[-3000:] + batch.stderr[-3000:]
    assert proc.process_document({str(owner / "farm.md")!r})["status"] == "success"
    out = {{}}
    for name, question in (("farm.md", "스마트팜 수경재배 양액 관리 방법"), ("solar.md", "How is solar battery storage sized?")):
        path = os.path.join({str(owner)!r}, name)
        got = store.get(where={{"source": path, "user_id": "u1"}})
        stored = [d for _, d in sorted(zip([m["chunk_index"] for m in got["metadatas"]], got["documents"]))]
        results = run(proc.search(question, "u1", {{"large_context_chunking": "yes"}}))
        out[name] = {{"stored": stored, "found": [r["content"] for r in results if r["metadata"]["source"] == name],
                      "flags": [r["metadata"].get("is_large_context_chunk") for r in results]}}
    emit(out)
    '''), env={"RAG_DOCS_PATH": str(docs), "USE_ENHANCED_EMBEDDING": "false"})
    for name in ("farm.md", "solar.md"):
        assert len(out[name]["stored"]) >= 2, out[name]
        # Every stored chunk of the file, in chunk order, each marked as expanded.
        assert out[name]["found"] == out[name]["stored"], name
        assert out[name]["flags"] and all(out[name]["flags"]), name
    assert lines.count("INFO: === 전체 컨텍스트 포함 결과 ===") == 2
