"""Charts: the check, drawing with matplotlib into PNG files, label translation
and absolute folders."""
import os
import threading
import warnings

import pytest

from plancraft.visual_doubles import bare_generator


@pytest.fixture
def gen(plancraft):
    return bare_generator(plancraft)


@pytest.fixture
def axes(plancraft, monkeypatch):
    """Every plot area the charts draw on, kept after their figures close."""
    import utils_report
    kept = []

    def create_matplotlib(figsize):
        made = utils_report.create_matplotlib(figsize=figsize)
        kept.append(made[1])
        return made
    monkeypatch.setattr(plancraft, "create_matplotlib", create_matplotlib)
    return kept


def record(labels, *datasets, title="연도별 매출 전망", y_label="억원"):
    return {"type": "bar", "data": {"labels": labels, "datasets": [{"label": label, "data": data}
                                                                     for label, data in datasets]},
            "options": {"title": title, "yAxisLabel": y_label}}


SALES = record(["2024년", "2025년", "2026년"], ("매출", [1234.5, 1235.5, 3000]), ("영업이익", [10, 20, 30]))


@pytest.mark.parametrize("chart_type,labels,datasets,ok,line", [
    ("bar", ["a", "b"], [{"label": "s", "data": [120, 150.5]}], True, None),
    ("bar", [], [{"label": "s", "data": []}], False, "레이블 또는 데이터셋이 비어있음"),
    ("bar", ["a"], None, False, "레이블 또는 데이터셋이 비어있음"),
    ("bar", ["a"], [{"data": [1]}], False, "데이터셋 형식 오류"),
    ("bar", ["a", "b"], [{"label": "s", "data": [1, 2, 3]}], False, "데이터(3)와 레이블(2) 개수 불일치"),
    ("pie", ["a", "b"], [{"label": "s", "data": [0, 5]}], True, None),
    ("pie", ["a"], [{"label": "s", "data": [-1]}], False, "파이 차트에 부적절한 데이터 포함"),
    ("pie", ["a"], [{"label": "s", "data": ["5"]}], False, "파이 차트에 부적절한 데이터 포함"),
    ("bar", ["a"], [{"label": "s", "data": [-3.5]}], True, None),
    ("bar", ["a"], [{"label": "s", "data": [None]}], False, "숫자가 아닌 데이터 포함"),
    ("line", ["a", "b"], [{"label": "s", "data": [True, False]}], True, None),
    ("radar", ["a", "b"], [{"label": "s", "data": [0.2, "x"]}], False, "레이더 차트에 숫자가 아닌 데이터 포함"),
    ("radar", ["a", "b"], [{"label": "s", "data": [0.5, -0.1]}], False, "레이더 차트에 음수 데이터 포함"),
    ("radar", ["a", "b"], [{"label": "s", "data": [3, 7]}], True, None),
    ("Pie", ["a"], [{"label": "s", "data": ["x"]}], True, None),
    ("bar", ["a"], [{"label": "s", "data": ["x"]}, {"data": [1]}], False, "숫자가 아닌 데이터 포함"),
    ("bar", ["a"], [{"label": "s", "data": None}], False,
     "데이터 검증 중 오류 발생: object of type 'NoneType' has no len()"),
])
def test_validate_chart_data(gen, chart_type, labels, datasets, ok, line):
    assert gen._validate_chart_data(chart_type, labels, datasets) is ok
    assert gen.logger.lines == ([] if ok else [("error", line)])


def test_validate_refuses_a_type_that_is_not_text(gen):
    with pytest.raises(TypeError):
        gen._validate_chart_data(None, ["a"], [])
    assert gen.logger.lines == []


@pytest.mark.parametrize("chart_type", ["bar", "line", "pie", "radar", "area"])
def test_each_type_saves_a_png(gen, tmp_path, chart_type):
    from PIL import Image
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        path = gen.create_chart(data=SALES, chart_type=chart_type, output_dir=str(tmp_path / "c"), timestamp="",
                                prefix="figure-a")
    assert path == str(tmp_path / "c" / "figure-a_.png")
    with Image.open(path) as image:
        assert image.format == "PNG"
        width, height = image.size
        # 10 x 6 inches at 300 dpi, cropped to what was drawn (legends outside the area included).
        assert 2000 < width < 4600 and 1000 < height < 2200, image.size
        assert round(image.info["dpi"][0]) == 300
    # Korean titles, labels and legends have their glyphs.
    assert not [w for w in caught if "missing from" in str(w.message)], [str(w.message) for w in caught]
    assert gen.logger.lines[-1] == ("debug", "차트 생성 완료: " + path)
    import matplotlib.pyplot as plt
    assert plt.get_fignums() == []


def test_relative_folder(gen, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = gen.create_chart(SALES, "line", "cache", "t1", "p")
    assert path == str(tmp_path / "cache" / "p_t1.png") and os.path.isfile(path)


def test_drawn_texts(gen, tmp_path, axes):
    gen.create_chart(SALES, "bar", str(tmp_path), "", "bar")
    ax = axes[-1]
    assert [t.get_text() for t in ax.texts][:3] == ["1,234", "1,236", "3,000"]
    bars = ax.patches
    assert [round(b.get_width(), 6) for b in bars[:1]] == [round(0.35 / 2, 6)]
    assert [round(b.get_x() + b.get_width() / 2, 6) for b in bars[3:4]] == [round(0.35 / 2, 6)]
    assert [round(x, 6) for x in ax.get_xticks()] == [round(k + 0.35 / 4, 6) for k in range(3)]
    assert ax.get_legend() is not None and ax.get_xlabel() == "기간" and ax.get_title() == "연도별 매출 전망"
    formatter = ax.yaxis.get_major_formatter()
    assert [formatter(v, 0) for v in (1234567.8, -1500.5, 0.4)] == ["1,234,567", "-1,500", "0"]

    months = record(["a", "b"], ("기간", [6, 12.0]), y_label="기간(개월)")
    gen.create_chart(months, "line", str(tmp_path), "", "line")
    ax = axes[-1]
    assert [t.get_text() for t in ax.texts] == ["6개월", "12.0개월"]
    assert ax.get_legend() is None  # one dataset: no legend

    plain = record(["a"], ("s", [1234567]), y_label=None)
    gen.create_chart(plain, "line", str(tmp_path), "", "line2")
    assert [t.get_text() for t in axes[-1].texts] == ["1,234,567"]

    two = record(["a", "b"], ("첫째", [1, 2]), ("둘째", [3, 4]))
    gen.create_chart(two, "pie", str(tmp_path), "", "pie")
    ax = axes[-1]
    assert ax.get_legend().get_title().get_text() == "첫째" and len(ax.patches) == 2  # the first dataset alone
    assert ax.get_title() == "" and ax.get_xlabel() == ""


def test_refused_record(gen, tmp_path):
    import matplotlib.pyplot as plt
    plt.figure()
    bad = record(["a"], ("s", ["x"]))
    assert gen.create_chart(bad, "bar", str(tmp_path / "made"), "", "p") is None
    assert gen.logger.lines == [("error", "숫자가 아닌 데이터 포함"), ("error", "차트 데이터 검증 실패 - 타입: bar")]
    assert os.path.isdir(tmp_path / "made") and os.listdir(tmp_path / "made") == []
    assert plt.get_fignums() == []


def test_failures_end_in_the_general_line(gen, tmp_path, monkeypatch, capsys):
    import utils_report
    monkeypatch.setattr(utils_report, "MATPLOTLIB_ITEMS", 2)
    assert gen.create_chart(SALES, "bar", str(tmp_path), "", "two") is None
    assert gen.logger.lines[-1] == ("error", "차트 생성 실패: not enough values to unpack (expected 3, got 2)")
    monkeypatch.setattr(utils_report, "MATPLOTLIB_ITEMS", 3)
    (tmp_path / "file").write_text("x")
    assert gen.create_chart(SALES, "bar", str(tmp_path / "file"), "", "p") is None
    assert gen.logger.lines[-1][1].startswith("차트 생성 실패: ")
    assert gen.create_chart(["not", "a", "record"], "bar", str(tmp_path), "", "p") is None
    assert gen.logger.lines[-1] == ("error", "차트 생성 실패: 'list' object has no attribute 'get'")
    assert "차트 생성 실패" not in capsys.readouterr().out
    with pytest.raises(TypeError):
        gen.create_chart(SALES, None, str(tmp_path), "", "p")


def test_drawings_in_parallel_threads(gen, tmp_path):
    """pyplot's state is process-wide: drawings from several threads wait for one another."""
    results = []

    def draw(i):
        results.append(gen.create_chart(SALES, ["bar", "line", "pie", "radar"][i % 4], str(tmp_path), "", "t%d" % i))
    threads = [threading.Thread(target=draw, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == sorted(str(tmp_path / ("t%d_.png" % i)) for i in range(6))
    assert not gen.logger.texts("error")


def test_translate_chart_labels(gen):
    chart = {"type": "bar", "data": {"labels": ["Sales"], "datasets": [{"label": "Sales", "data": [1]},
                                                                        {"label": "Operating Profit"},
                                                                        {"data": [2]}]},
             "options": {"title": "Market Size Forecast", "yAxisLabel": "Amount (Billion KRW)"}}
    assert gen.translate_chart_labels(chart) is chart
    assert chart["options"] == {"title": "시장 규모 전망", "yAxisLabel": "금액 (억원)"}
    assert [d.get("label") for d in chart["data"]["datasets"]] == ["매출", "영업이익", None]
    assert "label" not in chart["data"]["datasets"][2] and chart["data"]["labels"] == ["Sales"]

    for title in ("market size", "Market Size ", "매출", 3, None):
        c = {"options": {"title": title}}
        assert gen.translate_chart_labels(c)["options"]["title"] == title
    assert gen.translate_chart_labels({"options": {"title": "Sales"}})["options"]["title"] == "매출"
    no_options = {"data": {"datasets": [{"label": "Market Size Forecast"}]}}
    gen.translate_chart_labels(no_options)
    assert no_options == {"data": {"datasets": [{"label": "시장 규모 전망"}]}}
    assert gen.translate_chart_labels(None) is None
    empty = {}
    assert gen.translate_chart_labels(empty) is empty

    broken = {"options": {"title": "Sales", "yAxisLabel": ["x"]}}
    with pytest.raises(TypeError):
        gen.translate_chart_labels(broken)
    assert broken["options"]["title"] == "매출"


def test_ensure_absolute_path(gen, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    w = str(tmp_path)
    for path, expected in [("/a/../b", "/a/../b"), ("x/../y", w + "/y"), ("./z/", w + "/z"), ("", w),
                           ("a//b/.", w + "/a/b")]:
        assert gen._ensure_absolute_path(path) == expected
    with pytest.raises(TypeError):
        gen._ensure_absolute_path(None)
