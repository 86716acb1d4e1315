"""load_morvo_config: the environment copy of ~/.morvo/morvo.conf."""
import os

import pytest

import plugins.rag.docmill as docmill

# (file line, variable, expected value; None = not set)
LINE_CASES = [
    ('export A1="two words"', "A1", "two words"),
    ("export A1='two words'", "A1", "two words"),
    ('''export A1="it's"''', "A1", "it's"),
    ("""export A1='"quoted"'""", "A1", '"quoted"'),
    ('export A1=""x""', "A1", "x"),
    ('export A1= "x"', "A1", ' "x'),
    ('export A1="a=b" # note', "A1", 'a=b" # note'),
    ('   export A1="x"   ', "A1", "x"),
    ("export A1=", "A1", ""),
    ('export A1=""', "A1", ""),
    ('#export A1="x"', "A1", None),
    ('EXPORT A1="x"', "A1", None),
    ('export\tA1="x"', "A1", None),
    ('A1="x"', "A1", None),
    ("export A1", "A1", None),
]


@pytest.mark.parametrize("line,name,expected", LINE_CASES)
def test_setting_lines(write_conf, line, name, expected):
    write_conf(line + "\n")
    docmill.load_morvo_config()
    assert os.environ.get(name) == expected


def test_blanks_around_equals_stay(write_conf):
    write_conf('export A2 = "v"\n')
    docmill.load_morvo_config()
    assert os.environ.get("A2 ") == ' "v'


def test_replaces_existing_and_last_line_wins(write_conf, monkeypatch):
    monkeypatch.setenv("A3", "old")
    write_conf('export A3="first"\nexport A3="second"\n')
    docmill.load_morvo_config()
    assert os.environ["A3"] == "second"


def test_crlf_and_bom(write_conf):
    write_conf(b'\xef\xbb\xbfexport A4="x"\r\nexport A5="y"\r\n')
    docmill.load_morvo_config()
    assert "A4" not in os.environ
    assert os.environ["A5"] == "y"


def test_no_file_prints_nothing(capfd):
    docmill.load_morvo_config()
    assert capfd.readouterr().out == ""


def test_empty_name_stops_the_pass(write_conf, capfd):
    write_conf('export A6="1"\nexport A7="2"\nexport ="x"\nexport A8="3"\n')
    docmill.load_morvo_config()
    out = capfd.readouterr().out
    assert out.startswith("Config loading error: ") and out.count("\n") == 1
    assert os.environ["A6"] == "1" and os.environ["A7"] == "2"
    assert "A8" not in os.environ


def test_folder_in_place_of_file(temp_home, capfd):
    (temp_home / ".morvo" / "morvo.conf").mkdir(parents=True)
    docmill.load_morvo_config()
    assert capfd.readouterr().out.startswith("Config loading error: [Errno 21] Is a directory:")
