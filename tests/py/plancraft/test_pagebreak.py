"""ZodOvizDocument.extract_pagebreak_setting."""
import pytest


@pytest.mark.parametrize("summary,expected", [
    ("", True),
    ("사업 요약입니다.", True),
    ("#pagebreak: false\n본문", False),
    ("#pagebreak: true\n본문", True),
    ("# PAGEBREAK: FALSE", False),
    ("#pagebreak:false", False),
    ("요약\n둘째 줄\n# pagebreak:  false", False),
    ("#pagebreak:\nfalse", False),
    (" #pagebreak: false", True),
    ("##pagebreak: false", True),
    ("#pagebreak: yes\n#pagebreak: false", False),
    ("#pagebreak: true\n#pagebreak: false", True),
    ("#pagebreak: falsehood", False),
    ("#\u3000pagebreak:\u00a0false", False),
])
def test_directive(plancraft, summary, expected):
    assert plancraft.ZodOvizDocument.__new__(plancraft.ZodOvizDocument).extract_pagebreak_setting(summary) is expected


def test_refuses_non_text(plancraft):
    doc = plancraft.ZodOvizDocument.__new__(plancraft.ZodOvizDocument)
    for bad in (None, b"#pagebreak: false", 1):
        with pytest.raises(TypeError, match="executive_summary"):
            doc.extract_pagebreak_setting(bad)
    with pytest.raises(TypeError):
        doc.extract_pagebreak_setting()
