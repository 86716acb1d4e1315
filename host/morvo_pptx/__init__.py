"""Stand-in for the platform's slide generator package.

`PPTXGenerator` records its calls in `calls`; `fail_on[name]` makes an
operation raise. `save` and `generate_with_template` write a minimal
PresentationML package (one slide XML per slide) with zipfile.
"""
import zipfile
from xml.sax.saxutils import escape


class AspectRatio:
    RATIO_16_9 = "16:9"
    RATIO_4_3 = "4:3"


class SlideContent:
    def __init__(self, title="", content="", layout=None, **fields):
        self.title = title
        self.content = content
        self.layout = layout
        self.__dict__.update(fields)


_P = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
_A = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'


class PPTXGenerator:
    raise_on_init = None

    def __init__(self, *args, **kwargs):
        if PPTXGenerator.raise_on_init is not None:
            raise PPTXGenerator.raise_on_init
        self.args = args
        self.kwargs = kwargs
        self.calls = []
        self.fail_on = {}
        self.slides = []

    def _record(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        if name in self.fail_on:
            raise self.fail_on[name]

    def add_title_slide(self, title, *args, **kwargs):
        self._record("add_title_slide", (title,) + args, kwargs)
        self.slides.append([str(title)])

    def add_content_slide(self, slide, *args, **kwargs):
        self._record("add_content_slide", (slide,) + args, kwargs)
        self.slides.append([str(getattr(slide, "title", "")), str(getattr(slide, "content", "") or "")])

    def add_image_slide(self, *args, **kwargs):
        self._record("add_image_slide", args, kwargs)
        self.slides.append([str(kwargs.get("title", ""))])

    def add_table_slide(self, *args, **kwargs):
        self._record("add_table_slide", args, kwargs)
        rows = [kwargs.get("headers") or []] + list(kwargs.get("data") or [])
        self.slides.append([str(kwargs.get("title", ""))] + [" | ".join(map(str, r)) for r in rows])

    def generate_with_template(self, slides, output_path, *args, **kwargs):
        self._record("generate_with_template", (slides, output_path) + args, kwargs)
        self.slides = [[str(getattr(s, "title", "")), str(getattr(s, "content", "") or "")] for s in slides]
        self._write(output_path)
        return output_path

    def save(self, output_path, *args, **kwargs):
        self._record("save", (output_path,) + args, kwargs)
        self._write(output_path)

    def _write(self, path):
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns='
                       '"http://schemas.openxmlformats.org/package/2006/content-types"/>')
            z.writestr("ppt/presentation.xml", '<?xml version="1.0" encoding="UTF-8"?><p:presentation %s>'
                       '<p:sldIdLst>%s</p:sldIdLst></p:presentation>'
                       % (_P, "".join('<p:sldId id="%d"/>' % (256 + i) for i in range(len(self.slides)))))
            for i, texts in enumerate(self.slides, 1):
                runs = "".join("<a:p><a:r><a:t>%s</a:t></a:r></a:p>" % escape(t) for t in texts)
                z.writestr("ppt/slides/slide%d.xml" % i, '<?xml version="1.0" encoding="UTF-8"?><p:sld %s %s>'
                           '<p:cSld><p:spTree><p:sp><p:txBody>%s</p:txBody></p:sp></p:spTree></p:cSld></p:sld>'
                           % (_P, _A, runs))
