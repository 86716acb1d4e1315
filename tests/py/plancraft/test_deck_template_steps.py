"""The template build of a slide deck (_create_pptx_document_v2) reaches its
record collection and its file-name rule through the document: methods put
on the instance are the ones called, with the arguments the build holds."""
import os

from plancraft.test_deck_build import job  # noqa: F401  (the fixture)


def test_collection_and_file_name_rule_put_on_the_document_are_called(job):  # noqa: F811
    g, paths = job
    seen = []
    records = [object(), object()]

    def collect(title, sections, cache_dir, cache_paths):
        seen.append(("collect", title, sections, cache_dir, cache_paths))
        return records

    def sanitize(name):
        seen.append(("sanitize", name))
        return "SAFE"
    g._collect_all_contents_for_pptx = collect
    g._sanitize_filename = sanitize
    sections = {"시장 분석": {}}
    title = "보고서 제목 " + "긴" * 40
    assert g._create_pptx_document_v2(title, sections, paths) is True
    assert seen == [("collect", title, sections, paths["cache_dir"], paths), ("sanitize", title[:30])]
    (name, (given, path), _), = g.doc.calls
    assert name == "generate_with_template" and given == records
    # The generator writes a hidden name of the build's own in the cache
    # folder; the deck takes the rule's name only once it is whole.
    assert os.path.dirname(path) == paths["cache_dir"] and os.path.basename(path).startswith(".")
    deck = os.path.join(paths["cache_dir"], "SAFE_20260101_090000.pptx")
    assert path.endswith(".pptx") and not os.path.exists(path)
    assert g._pptx_generated_path == deck and os.path.exists(deck)
    debug = [m for level, m in g.logger.lines if level == "debug"]
    assert "총 2개 슬라이드 생성 중..." in debug


def test_a_failing_collection_put_on_the_document_fails_the_build(job, capsys):  # noqa: F811
    g, paths = job

    def collect(*args):
        raise RuntimeError("수집 실패")
    g._collect_all_contents_for_pptx = collect
    try:
        g._create_pptx_document_v2("제목", {}, paths)
        raise AssertionError("no error")
    except RuntimeError as e:
        assert str(e) == "수집 실패"
    assert ("error", "PPTX 문서 생성 실패 (v2): 수집 실패") in g.logger.lines and g.doc.calls == []
    assert "수집 실패" in capsys.readouterr().err
