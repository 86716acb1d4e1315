"""The one failure path of the module's doors: interrupts from host callbacks
pass through unlogged, and a C++ error reaches Python as the same exception
type whichever door it leaves by."""
import os

import pytest

from plancraft.log_lines import Lines


@pytest.fixture
def gen(plancraft, tmp_path):
    g = plancraft.ZodOvizContentGenerator.__new__(plancraft.ZodOvizContentGenerator)
    g.logger = Lines()
    g.section_order = {"개요": "01"}
    g.subsection_order = {"개요": {"배경": "01"}}
    g.output_dir = str(tmp_path / "docs")
    g.templates = {}
    return g


def interrupt(*args, **kwargs):
    raise KeyboardInterrupt


@pytest.mark.parametrize("method,call", [
    ("_sanitize_filename", lambda g, p: g._load_cached_data(p["cache_dir"])),
    ("_sanitize_filename", lambda g, p: g._validate_section_files({}, p, "개요", "배경")),
    ("_get_next_sequence", lambda g, p: g._save_section_data({"content": "x"}, "개요", "배경", p)),
    ("_sanitize_for_json", lambda g, p: g._save_section_data({"content": "x"}, "개요", "배경", p)),
    ("create_chart", lambda g, p: g._save_section_data({"chart_data": {}}, "개요", "배경", p)),
    ("_sanitize_for_json", lambda g, p: g._save_to_cache({"business_info": {}}, {"business_info": p["metadata"]})),
    ("load_prompt_templates", lambda g, p: setattr(g, "executive_summary", None) or g._load_section_templates()),
])
def test_interrupt_from_a_host_callback_passes_through(gen, tmp_path, method, call):
    paths = gen._initialize_cache_directories(str(tmp_path / "cache"))
    with open(os.path.join(paths["cache_dir"], "01-01-개요-배경-content-1.json"), "w", encoding="utf-8") as f:
        f.write('{"content": "본문"}')
    setattr(gen, method, interrupt)
    with pytest.raises(KeyboardInterrupt):
        call(gen, paths)
    assert not [line for line in gen.logger.lines if line[0] == "error"]


def test_a_cpp_error_has_one_python_type_at_every_door(gen, plancraft, tmp_path):
    missing = str(tmp_path / "missing" / "folder")
    parser = plancraft.DocumentParser(Lines())
    doors = [
        lambda: gen._save_section_data({"content": "x"}, "개요", "배경", {"cache_dir": missing}),
        lambda: gen._save_section_data({"table": {"headers": [], "rows": []}}, "개요", "배경", {"cache_dir": missing}),
        lambda: gen._save_to_cache({"business_info": {}}, {"business_info": os.path.join(missing, "b.json")}),
        lambda: parser._parse_text(os.path.join(missing, "a.txt")),
    ]
    for door in doors:
        with pytest.raises(FileNotFoundError, match="No such file or directory"):
            door()
