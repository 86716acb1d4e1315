"""The project cache folder record and the artifact name rule."""
import os

import pytest

from plancraft.log_lines import Lines


@pytest.fixture
def gen(plancraft):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.section_order = {"시장 분석": "02", "A": 7}
    g.subsection_order = {"시장 분석": {"시장 규모 및 성장률": "01"}}
    return g


def test_cache_folder_record(gen, tmp_path):
    folder = tmp_path / "u" / "abcd1234"
    paths = gen._initialize_cache_directories(str(folder))
    assert list(paths) == ["metadata", "business_info", "competitors", "cache_dir"]
    assert paths["metadata"] == str(folder / "000_metadata.json") and paths["cache_dir"] == str(folder)
    assert os.path.isdir(folder) and os.listdir(folder) == []
    (folder / "keep.txt").write_text("x")
    assert gen._initialize_cache_directories(str(folder)) == paths and (folder / "keep.txt").read_text() == "x"
    slashed = gen._initialize_cache_directories(str(folder) + "/")
    assert slashed["competitors"] == str(folder / "000_competitors.json") and slashed["cache_dir"] == str(folder) + "/"
    rel = gen._initialize_cache_directories(os.path.relpath(str(folder)))
    assert rel["cache_dir"] == os.path.relpath(str(folder))
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(FileExistsError):
        gen._initialize_cache_directories(str(blocker))
    assert gen.logger.lines[-1][0] == "error" and gen.logger.lines[-1][1].startswith("캐시 디렉토리 초기화 실패: ")


@pytest.mark.parametrize("args,stem", [
    (("시장 분석", "시장 규모 및 성장률", "chart", "1"), "02-01-시장_분석-시장_규모_및_성장률-chart-1"),
    (("없는 섹션", "x", "content", "1"), "00-00-없는_섹션-x-content-1"),
    (("시장 분석", "없음", "table", "3"), "02-00-시장_분석-없음-table-3"),
    (("A", "R&D - 계획", "content", "1"), "7-00-A-RD_-_계획-content-1"),
    (("...", "!!", "gantt", "1"), "00-00-unnamed_section-unnamed_section-gantt-1"),
])
def test_generate_filename(gen, args, stem):
    assert gen._generate_filename(*args) == stem


def test_next_sequence(gen, tmp_path):
    paths = {"cache_dir": str(tmp_path)}
    (tmp_path / "01-01-시장_분석-개요-content-1.json").write_text("{}")
    assert gen._get_next_sequence(paths, "시장 분석_개요_content") == 1
    assert gen.logger.lines[-1] == ("debug", "다음 시퀀스 번호: 1 (섹션: 시장 분석_개요_content)")
    # A key that does match decides by section and subsection first, then the last three digits.
    for name in ("01-01-a-b-k-5.json", "01-02-a-b-k-3.png", "1-1-x-k-9.csv", "zz-01-a-b-k-7.json", "01-01-a-b-k-x.json"):
        (tmp_path / name).write_text("")
    assert gen._get_next_sequence(paths, "k") == 4
    (tmp_path / "09-09-a-b-k-1000.csv").write_text("")
    assert gen._get_next_sequence(paths, "k") == 1
    assert gen._get_next_sequence({"cache_dir": str(tmp_path / "missing")}, "k") == 1
    gen.logger.lines.clear()
    assert gen._get_next_sequence({}, "k") == 1
    assert gen.logger.lines[0][0] == "error" and gen.logger.lines[0][1].startswith("시퀀스 생성 실패: ")


def test_file_patterns(gen):
    assert gen._get_file_patterns("시장 분석", "a b", "02", "01") == {
        "content": "*_02_01_시장_분석_a_b_content.json", "chart": "*_02_01_시장_분석_a_b_chart_*.png",
        "chart_meta": "*_02_01_시장_분석_a_b_chart_*_meta.json", "table_csv": "*_02_01_시장_분석_a_b_table.csv",
        "table_json": "*_02_01_시장_분석_a_b_table.json"}
