"""_load_cached_data: a project folder read back by the outline; round trip with the artifact writer."""
import json
import os

import pytest

from plancraft.log_lines import Lines


@pytest.fixture
def gen(plancraft, tmp_path):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.section_order = {"시장 분석": "02", "사업 개요": "01"}
    g.subsection_order = {"사업 개요": {"개요": "01"}, "시장 분석": {"규모": "01", "경쟁": "02"}}
    g.output_dir = str(tmp_path / "docs")
    return g


def write(folder, name, value):
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(value if isinstance(value, str) else json.dumps(value, ensure_ascii=False))


def test_round_trip_with_the_writer(gen, tmp_path):
    paths = gen._initialize_cache_directories(str(tmp_path / "proj"))

    def chart(**kw):
        path = os.path.join(kw["output_dir"], kw["prefix"] + "_.png")
        open(path, "wb").write(b"png")
        return path
    gen.create_chart = chart
    table = {"headers": ["항목"], "rows": [["매출"]]}
    gen._save_section_data({"content": "개요 본문"}, "사업 개요", "개요", paths)
    gen._save_section_data({"content": "규모 본문", "chart_data": {"type": "bar"}, "table": table}, "시장 분석", "규모",
                           paths)
    write(paths["cache_dir"], "000_business_info.json", {"business_info": {"name": "회사"}})
    write(paths["cache_dir"], "000_competitors.json", [{"name": "경쟁사"}])
    data = gen._load_cached_data(paths["cache_dir"])
    assert list(data) == ["business_info", "competitors", "sections"]
    assert data["business_info"] == {"name": "회사"} and data["competitors"] == [{"name": "경쟁사"}]
    assert list(data["sections"]) == ["사업 개요", "시장 분석"]
    assert data["sections"]["사업 개요"] == {"개요": {"content": "개요 본문"}}
    assert data["sections"]["시장 분석"] == {"규모": {"content": "규모 본문", "chart_data": {"type": "bar"},
                                                     "table": table}}
    assert gen.logger.lines == [l for l in gen.logger.lines if l[0] == "debug"]


def test_edge_cases(gen, tmp_path):
    folder = tmp_path / "proj"
    assert gen._load_cached_data(str(folder)) == {"sections": {"사업 개요": {}, "시장 분석": {}}}
    folder.mkdir()
    write(folder, "000_business_info.json", {"other": 1})
    write(folder, "01-01-사업_개요-개요-content-9.json", {"content": "old"})
    write(folder, "01-01-사업_개요-개요-content-10.json", {"other": 1})
    write(folder, "02-01-시장_분석-규모-content-1.json", [1])
    write(folder, "02-02-시장_분석-경쟁-content-1.json", {"content": "c"})
    write(folder, "02-02-시장_분석-경쟁-chartdata-1.json", {"chart_data": 1})
    data = gen._load_cached_data(str(folder))
    assert data["business_info"] == {}
    assert data["sections"]["사업 개요"] == {"개요": {"content": ""}}
    assert data["sections"]["시장 분석"] == {"경쟁": {"content": "c"}}
    assert [l[1] for l in gen.logger.lines if l[0] == "error"][0].startswith("섹션 파일 처리 중 오류: ")
    write(folder, "01-01-사업_개요-개요-content-2.bak.json", {"content": "x"})
    gen.logger.lines.clear()
    assert gen._load_cached_data(str(folder)) == {}
    assert gen.logger.lines[-1][1].startswith("캐시 데이터 로드 실패: ")
    gen.section_order = {}
    os.remove(folder / "01-01-사업_개요-개요-content-2.bak.json")
    assert "sections" not in gen._load_cached_data(str(folder))


def test_failed_analyses_are_not_reused(gen, tmp_path):
    folder = tmp_path / "proj"
    folder.mkdir()
    write(folder, "000_business_info.json", {"business_info": {"error": "model failed"}})
    write(folder, "000_competitors.json", {"error": "no answer", "competitors": []})
    write(folder, "000_metadata.json", {"project_hash": "abcd1234"})
    data = gen._load_cached_data(str(folder))
    assert "business_info" not in data and "competitors" not in data and data["metadata"] == {"project_hash": "abcd1234"}
    write(folder, "000_business_info.json", [1])
    assert gen._load_cached_data(str(folder)) == {}


def test_newest_metadata_wins(gen, tmp_path):
    folder = tmp_path / "proj"
    folder.mkdir()
    write(folder, "01-01-사업_개요-개요-content-2.json", {"content": "new"})
    write(folder, "01-01-사업_개요-개요-table-2.csv", "a\r\n")
    write(folder, "01-01-사업_개요-개요-tabledata-2.json", {"table": "new"})
    write(folder, "01-01-사업_개요-개요-tabledata-1.json", {"table": "old"})
    assert gen._load_cached_data(str(folder))["sections"]["사업 개요"]["개요"] == {"content": "new", "table": "new"}
