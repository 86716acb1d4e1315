"""The renderers with the real Graphviz `dot` and Mermaid `mmdc`, and the SWOT
matrix source drawn by `dot`."""
import json
import os
import subprocess
import time

import pytest

from plancraft.visual_doubles import bare_generator

SWOT = {"strengths": ["기술력 & 특허", "매출 <10억", "  숙련 인력  "], "weaknesses": ["자금", "인지도", "영업망"],
        "opportunities": ["시장 성장", "정책 지원", "수출"], "threats": ["경쟁 심화", "규제", "환율"],
        "strategies": {"SO": ["특허 기반 수출 확대", "정책 자금 연계", "신시장 진입"], "WO": ["투자 유치"],
                       "ST": ["차별화"], "WT": []}}


@pytest.fixture
def gen(plancraft):
    return bare_generator(plancraft)


@pytest.fixture
def deployment(monkeypatch, tmp_path):
    """A deployment file of the test's own; returns a writer of its lines."""
    path = tmp_path / "deployment.conf"
    path.write_text("")
    monkeypatch.setenv("PLANCRAFT_DEPLOYMENT_CONF", str(path))
    return lambda text: path.write_text(text)


def pixels(path):
    from PIL import Image
    with Image.open(path) as image:
        return set(image.convert("RGB").getdata())


def test_dot_draws_and_keeps_its_source(gen, tmp_path, deployment):
    source = "digraph G {\n  가 -> 나 [label=\"한글 & <b>\"];\n}\n"
    path = gen.create_diagram(data={"type": "digraph", "dot_source": source}, output_dir=str(tmp_path / "d d"),
                              timestamp="", prefix="그림-1")
    assert path == str(tmp_path / "d d" / "그림-1_.png")
    assert (tmp_path / "d d" / "그림-1_.dot").read_bytes() == source.encode()
    assert pixels(path)
    assert gen.logger.lines[0] == ("debug", "다이어그램 데이터: " + json.dumps(
        {"type": "digraph", "dot_source": source}, indent=2, ensure_ascii=False))
    assert gen.logger.lines[-1] == ("debug", "다이어그램 생성 완료 (PNG)")


def test_dot_failures(gen, tmp_path, monkeypatch, capsys, deployment):
    out = str(tmp_path / "out")
    assert gen.create_diagram({"dot_source": "digraph { a -> }"}, out, "", "bad") is None
    level, text = gen.logger.lines[-1]
    assert level == "error" and text.startswith("graphviz 실행 실패: ") and "syntax error" in text
    assert (tmp_path / "out" / "bad_.dot").read_text() == "digraph { a -> }"

    for data, line in [({}, "DOT 소스코드가 비어있음"), ({"dot_source": None}, "DOT 소스코드가 비어있음"),
                       ({"dot_source": ""}, "DOT 소스코드가 비어있음"), (["dot_source"], "잘못된 데이터 형식: list"),
                       ("digraph {}", "잘못된 데이터 형식: str"), (None, "잘못된 데이터 형식: NoneType")]:
        gen.logger.lines.clear()
        assert gen.create_diagram(data, str(tmp_path / "never"), "", "p") is None
        assert gen.logger.lines[0][0] == "debug" and gen.logger.lines[-1] == ("error", line)
    assert not os.path.exists(tmp_path / "never")

    # Not text: the source file is created empty, then the general failure.
    gen.logger.lines.clear()
    assert gen.create_diagram({"dot_source": 12}, out, "", "num") is None
    assert gen.logger.lines[-1] == ("error", "다이어그램 생성 실패: write() argument must be str, not int")
    assert (tmp_path / "out" / "num_.dot").read_bytes() == b""
    assert gen.create_diagram({"dot_source": object()}, out, "", "obj") is None
    assert gen.logger.lines[-1][1].startswith("다이어그램 생성 실패: Object of type object is not JSON serializable")

    # No dot on the search path; the source stays.
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    assert gen.create_diagram({"dot_source": "digraph {}"}, out, "", "nodot") is None
    assert gen.logger.lines[-1] == ("error", "다이어그램 생성 실패: [Errno 2] No such file or directory: 'dot'")
    assert (tmp_path / "out" / "nodot_.dot").exists()
    assert "FileNotFoundError" in capsys.readouterr().err

    (tmp_path / "file").write_text("x")
    assert gen.create_diagram({"dot_source": "digraph {}"}, str(tmp_path / "file"), "", "p") is None
    assert gen.logger.lines[-1][1].startswith("다이어그램 생성 실패: ")
    with pytest.raises(TypeError):
        gen.create_diagram({"dot_source": "x"}, None, "", "p")


def test_dot_reads_no_local_files(gen, tmp_path, deployment):
    """An `image` attribute names another user's file: it is not drawn into the figure."""
    from PIL import Image
    secret = tmp_path / "secret.png"
    Image.new("RGB", (200, 200), (255, 0, 255)).save(secret)
    source = 'digraph { a [shape=box, image="%s", label=""]; }' % secret
    # The fixture would show: dot draws it outside the restricted mode.
    plain = tmp_path / "plain.png"
    env = {k: v for k, v in os.environ.items() if k != "SERVER_NAME"}
    subprocess.run(["dot", "-Tpng", "-o", str(plain)], input=source.encode(), env=env, check=True)
    assert (255, 0, 255) in pixels(plain)

    path = gen.create_diagram({"dot_source": source}, str(tmp_path / "out"), "", "img")
    if path is not None:
        assert (255, 0, 255) not in pixels(path)


def test_dot_time_limit(gen, tmp_path, monkeypatch, deployment):
    deployment("DOT_TIMEOUT_SECONDS=0.5\n")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "dot"
    fake.write_text("#!/bin/sh\nsleep 30 & echo $! > %s/pid\nwait\n" % tmp_path)
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", "%s:/usr/bin:/bin" % bin_dir)
    started = time.monotonic()
    assert gen.create_diagram({"dot_source": "digraph {}"}, str(tmp_path / "out"), "", "slow") is None
    assert time.monotonic() - started < 10
    assert gen.logger.lines[-1][1].startswith("다이어그램 생성 실패: Command ")
    pid = int((tmp_path / "pid").read_text())
    deadline = time.monotonic() + 20  # well before the child's own 30 s sleep would end it
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().split()[2] == "Z":
                    break
        except FileNotFoundError:
            break
        time.sleep(0.05)
    else:
        pytest.fail("the renderer's child outlived the time limit")


def test_swot_matrix_source(gen):
    dot = gen._create_swot_matrix_dot(SWOT)
    lines = dot.split("\n")
    assert len(lines) == 65 and lines[1] == "digraph G {" and dot.endswith("}\n")
    assert lines[26] == ('                    <font face="NotoSans" point-size="28"><br align="left"/>- 기술력 &amp; 특허'
                         '<br align="left"/><br align="left"/>- 매출 &lt;10억<br align="left"/><br align="left"/>'
                         '- 숙련 인력</font><br align="left"/>')
    assert gen.logger.lines == []

    for record in [{k: v for k, v in SWOT.items() if k != "threats"}, dict(SWOT, strengths=["a", 3]),
                   dict(SWOT, strategies=None), ["not a record"]]:
        gen.logger.lines.clear()
        assert gen._create_swot_matrix_dot(record) is None
        ((level, text),) = gen.logger.lines
        assert level == "error" and text.startswith("SWOT 매트릭스 DOT 소스 생성 실패: ")
    assert gen.logger.lines == [("error", "SWOT 매트릭스 DOT 소스 생성 실패: 'list' object is not subscriptable")]
    gen.logger.lines.clear()
    gen._create_swot_matrix_dot({k: v for k, v in SWOT.items() if k != "threats"})
    assert gen.logger.lines == [("error", "SWOT 매트릭스 DOT 소스 생성 실패: 'threats'")]
    assert gen._create_swot_matrix_dot(dict(SWOT, threats=None)) is not None


def test_swot_matrix_drawn_with_korean(gen, tmp_path, deployment):
    record = {"type": "digraph", "dot_source": gen._create_swot_matrix_dot(SWOT),
              "options": {"title": "SWOT 분석 매트릭스", "description": "강점, 약점, 기회, 위협 요인 분석"}}
    path = gen.create_diagram(record, str(tmp_path), "", "swot")
    assert path is not None, gen.logger.lines
    from PIL import Image
    with Image.open(path) as image:
        assert image.size[0] > 800 and image.size[1] > 600
    colours = pixels(path)
    for cell in [(0xe7, 0xf5, 0xff), (0xff, 0xf3, 0xbf), (0xeb, 0xfb, 0xee), (0xff, 0xe3, 0xe3)]:
        assert cell in colours  # the four strategy cells


@pytest.mark.parametrize("family", ["Pretendard", "NotoSans"])
def test_diagram_fonts_resolve_to_noto_cjk(family):
    out = subprocess.run(["fc-match", family], capture_output=True, text=True, check=True).stdout
    assert '"Noto Sans CJK KR"' in out


def test_mmdc_draws_a_korean_sequence_diagram(gen, tmp_path, deployment):
    code = ("%%{init: {'theme': 'base', 'themeVariables': {'fontFamily': 'Pretendard'}}}%%\n"
            "sequenceDiagram\n    participant 사용자\n    participant 서버\n"
            "    사용자->>서버: 보고서 요청\n    서버-->>사용자: 결과 전달\n")
    out = str(tmp_path / "cache" / "03-01-흐름-sequence-1.png")
    path = gen.create_mermaid_diagram(mermaid_code=code, output_path=out, diagram_type="sequence")
    assert path is out or path == out, gen.logger.lines
    assert (tmp_path / "cache" / "03-01-흐름-sequence-1.mmd").read_text() == code
    from PIL import Image
    with Image.open(out) as image:
        assert image.format == "PNG" and image.size[0] > 200
    assert gen.logger.lines[-1] == ("debug", "Mermaid 다이어그램 생성 완료: " + out)


def test_mmdc_binding(gen, tmp_path, monkeypatch, deployment):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "mmdc"
    fake.write_text("#!/bin/sh\necho \"$@\" > %s/args\nexit 3\n" % tmp_path)
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", "%s:/usr/bin:/bin" % bin_dir)
    assert gen.create_mermaid_diagram("graph TD", str(tmp_path / "f.png")) is None
    # The image is drawn under a hidden temporary name beside its own, with its extension.
    args = (tmp_path / "args").read_text().split()
    assert args[:3] == ["-i", str(tmp_path / "f.mmd"), "-o"] and len(args) == 4
    assert os.path.dirname(args[3]) == str(tmp_path) and os.path.basename(args[3]).startswith(".")
    assert args[3].endswith(".png")
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]
    assert gen.logger.lines[-1] == ("error", "Mermaid 다이어그램 생성 실패: ")
    for args in [(None, "x.png"), ("x", None), ("x", "x.png", None)]:
        with pytest.raises(TypeError):
            gen.create_mermaid_diagram(*args)


def test_artifact_writer_renders_every_figure(gen, tmp_path, deployment):
    """The one caller: a subsection saved with a chart, a SWOT diagram and a
    sequence diagram gets each image with its source and metadata."""
    gen.section_order = {"시장 분석": "01"}
    gen.subsection_order = {"시장 분석": {"SWOT": "02"}}
    gen.output_dir = str(tmp_path / "docs")
    paths = gen._initialize_cache_directories(str(tmp_path / "cache"))
    chart = {"type": "line", "data": {"labels": ["2025", "2026"], "datasets": [{"label": "매출", "data": [1, 2]}]},
             "options": {"title": "매출 전망", "yAxisLabel": "억원"}}
    diagram = {"type": "digraph", "dot_source": gen._create_swot_matrix_dot(SWOT),
               "options": {"title": "SWOT 분석 매트릭스", "description": "강점, 약점, 기회, 위협 요인 분석"}}
    sequence = {"type": "sequence", "mermaid_code": "sequenceDiagram\n    고객->>회사: 문의\n",
                "options": {"title": "프로세스 흐름도"}}
    assert gen._save_section_data({"content": "본문", "chart_data": chart, "diagram_data": diagram,
                                   "sequence_data": sequence}, "시장 분석", "SWOT", paths) is True
    names = sorted(os.listdir(paths["cache_dir"]))
    for ending in (".png", ".dot", ".mmd"):
        assert [n for n in names if n.endswith(ending)], (ending, names, gen.logger.lines)
    assert len([n for n in names if n.endswith(".png")]) == 3, (names, gen.logger.lines)
    assert not gen.logger.texts("error")
