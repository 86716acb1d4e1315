"""Stand-ins for the platform's report writers and search helpers in `utils`.

The writers record every operation called on them in `calls` as (name, args,
kwargs). Switches: `raise_on_init` on a class makes its construction raise
that exception; `fail_on[name]` on a class or an object makes the operation
`name` raise it. Saving real files comes with the output writers.
"""

__all__ = ["HWPDocument", "PDFDocument", "DOCXDocument", "PPTXDocument", "create_matplotlib",
           "search_google", "search_naver", "search_daum", "summarize_content"]


class _RecordingWriter:
    raise_on_init = None
    fail_on = {}
    operations = ("set_header", "set_footer", "add_heading", "add_tooltip", "add_spacing", "add_paragraph",
                  "add_image", "add_table", "add_page_break", "save")

    def __init__(self, *args, **kwargs):
        if type(self).raise_on_init is not None:
            raise type(self).raise_on_init
        self.args = args
        self.kwargs = kwargs
        self.calls = []
        self.fail_on = dict(type(self).fail_on)

    def __getattr__(self, name):
        if name not in type(self).operations:
            raise AttributeError(name)

        def operation(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name in self.fail_on:
                raise self.fail_on[name]
        return operation


class HWPDocument(_RecordingWriter):
    """HWP writer stand-in."""
    operations = ("add_heading", "add_paragraph", "add_tooltip", "add_image", "add_table", "add_page_break", "save")


class PDFDocument(_RecordingWriter):
    """PDF writer stand-in."""


class DOCXDocument(_RecordingWriter):
    """DOCX writer stand-in."""
    operations = ("add_heading", "add_paragraph", "add_image", "add_table", "add_page_break", "save")


class PPTXDocument(_RecordingWriter):
    """Slide writer stand-in."""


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
