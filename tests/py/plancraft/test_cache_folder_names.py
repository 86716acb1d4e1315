"""Names in a project cache folder as the file system has them: the longest
names it accepts, names that are not UTF-8, and a killed writer's leftover."""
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


def test_names_up_to_the_file_system_limit_are_written(gen, tmp_path):
    paths = gen._initialize_cache_directories(str(tmp_path / "cache"))
    for syllables in (72, 75):
        title = "가" * syllables
        gen.subsection_order["개요"][title] = "02"
        assert gen._save_section_data({"content": "본문"}, "개요", title, paths) is True
        name = f"01-02-개요-{title}-content-1.json"
        assert 244 <= len(name.encode()) <= 255
        assert name in os.listdir(paths["cache_dir"])
    assert not [line for line in gen.logger.lines if line[0] == "error"]
    key = "표" * 83  # 249 bytes + ".json"
    gen._save_to_cache({"tables": {key: {"a": 1}}}, {"tables": paths["cache_dir"]})
    assert os.path.exists(os.path.join(paths["cache_dir"], key + ".json"))


def test_a_name_that_is_not_utf8_breaks_nothing(gen, tmp_path):
    paths = gen._initialize_cache_directories(str(tmp_path / "cache"))
    gen._save_section_data({"content": "본문"}, "개요", "배경", paths)
    with open(os.path.join(os.fsencode(paths["cache_dir"]), b"01-01-\xff\xfe-content-9.json.bak"), "wb") as f:
        f.write(b"{")
    gen.logger.lines.clear()
    assert gen._load_cached_data(paths["cache_dir"]) == {"sections": {"개요": {"배경": {"content": "본문"}}}}
    record = {}
    assert gen._validate_section_files(record, paths, "개요", "배경") is True and record == {"content": "본문"}
    assert gen._get_next_sequence(paths, "content") == 2
    assert not [line for line in gen.logger.lines if line[0] == "error"]


def test_a_killed_writers_leftover_is_not_read(gen, tmp_path):
    # A writer killed mid-write leaves its hidden temporary beside the whole
    # file; the reload and the validation see artifact names only. (That the
    # next save of the same name removes it is shown from C++.)
    paths = gen._initialize_cache_directories(str(tmp_path / "cache"))
    gen._save_section_data({"content": "본문"}, "개요", "배경", paths)
    for leftover in (".~0123456789abcdef.Ab12Cd", ".01-01-개요-배경-content-2.json"):
        with open(os.path.join(paths["cache_dir"], leftover), "w") as f:
            f.write('{"content": "hal')
    assert gen._load_cached_data(paths["cache_dir"]) == {"sections": {"개요": {"배경": {"content": "본문"}}}}
    assert gen._validate_section_files({}, paths, "개요", "배경") is True
    assert not [line for line in gen.logger.lines if line[0] == "error"]
