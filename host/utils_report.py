"""Stand-ins for the platform's report writers and search helpers in `utils`.

Only what the report module binds at load exists here so far. `HWPDocument`
raises the exception set in `HWPDocument.raise_on_init` (tests switch it on).
"""

__all__ = ["HWPDocument", "PDFDocument", "DOCXDocument", "PPTXDocument", "create_matplotlib",
           "search_google", "search_naver", "search_daum", "summarize_content"]


class HWPDocument:
    """HWP writer stand-in."""
    raise_on_init = None

    def __init__(self, *args, **kwargs):
        if HWPDocument.raise_on_init is not None:
            raise HWPDocument.raise_on_init
        self.args = args
        self.kwargs = kwargs


class PDFDocument:
    """PDF writer stand-in."""

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs


class DOCXDocument:
    """DOCX writer stand-in."""

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs


class PPTXDocument:
    """Slide writer stand-in."""

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs


def create_matplotlib(figsize=None):
    import matplotlib.pyplot as plt
    return plt.figure(figsize=figsize)


def search_google(*args, **kwargs):
    return []


def search_naver(*args, **kwargs):
    return []


def search_daum(*args, **kwargs):
    return []


def summarize_content(content, *args, **kwargs):
    return content
