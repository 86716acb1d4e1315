"""_save_to_cache: whole records, current-figure charts and tables."""
import json
import os

import pytest

from plancraft.log_lines import Lines


@pytest.fixture
def gen(plancraft):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    return g


def test_records_charts_and_tables(gen, plancraft, tmp_path):
    import matplotlib.pyplot as plt
    (tmp_path / "charts").mkdir()
    (tmp_path / "tables").mkdir()
    paths = {"business_info": str(tmp_path / "b.json"), "competitors": str(tmp_path / "c.json"),
             "sections": str(tmp_path / "s.json"), "charts": str(tmp_path / "charts"), "tables": str(tmp_path / "tables")}
    plt.figure()
    plt.plot([1, 2], [3, 4])
    gen._save_to_cache({"business_info": {"이름": plancraft.SectionConfig("t", "p")}, "competitors": None,
                        "sections": [], "charts": {"market": None, 2: None},
                        "tables": {"summary": {"rows": [["가", 1]]}}}, paths)
    assert open(tmp_path / "c.json", encoding="utf-8").read() == "null"
    assert json.load(open(tmp_path / "b.json", encoding="utf-8"))["이름"]["prompt"] == "p"
    assert "이름" in open(tmp_path / "b.json", encoding="utf-8").read()
    assert open(tmp_path / "charts" / "market.png", "rb").read(4) == b"\x89PNG"
    assert os.path.exists(tmp_path / "charts" / "2.png")
    assert json.load(open(tmp_path / "tables" / "summary.json", encoding="utf-8")) == {"rows": [["가", 1]]}
    assert gen.logger.lines == []
    gen._save_to_cache({}, {})
    gen._save_to_cache({"charts": {}, "tables": {}}, {})


@pytest.mark.parametrize("data,present", [
    ({"business_info": {}, "competitors": [], "sections": {}}, ["b.json", "c.json"]),
    ({"business_info": {}, "charts": None}, ["b.json"]),
    ({"tables": {"../escape": {}}}, []),
    ({"tables": {"": {}}}, []),
    ({"charts": {"a/b": 1}}, []),
])
def test_failures(gen, tmp_path, data, present):
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    paths = {"business_info": str(tmp_path / "b.json"), "competitors": str(tmp_path / "c.json"),
             "charts": str(tmp_path), "tables": str(tmp_path)}
    with pytest.raises(Exception) as info:
        gen._save_to_cache(data, paths)
    assert gen.logger.lines == [("error", "캐시 저장 실패: " + str(info.value))]
    assert sorted(os.listdir(tmp_path)) == present
