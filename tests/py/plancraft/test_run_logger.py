"""_setup_logger: the per-job logger, its two handlers and their lines."""
import io
import logging
import os
import re

import pytest


@pytest.fixture
def setup_logger(plancraft, monkeypatch):
    created = []

    def make(*args, stream=None, **kwargs):
        logger = plancraft._setup_logger(*args, **kwargs)
        created.append(logger)
        if stream is not None:
            logger.handlers[1].setStream(stream)
        return logger
    yield make
    for logger in created:
        for h in logger.handlers:
            h.close()
        logger.handlers.clear()


def file_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


@pytest.mark.parametrize("value,level", [(None, logging.INFO), ("debug", logging.DEBUG), ("Warning", logging.WARNING),
                                         ("ERROR", logging.ERROR), ("critical", logging.CRITICAL), ("WARN", logging.INFO),
                                         ("FATAL", logging.INFO), ("10", logging.INFO), (" DEBUG", logging.INFO),
                                         ("", logging.INFO)])
def test_levels_from_environment(setup_logger, monkeypatch, value, level):
    if value is None:
        monkeypatch.delenv("LOG_LEVEL", raising=False)
    else:
        monkeypatch.setenv("LOG_LEVEL", value)
    logger = setup_logger(job_id="lv")
    assert logger.level == level
    assert [h.level for h in logger.handlers] == [level, level]


def test_ids_names_and_default_folder(setup_logger, temp_home):
    cases = [
        ({}, "unknown"),
        ({"job_id": "j1", "project_hash": "p1"}, "p1"),
        ({"job_id": "j1", "project_hash": ""}, "j1"),
        ({"job_id": "", "project_hash": None, "log_file": ""}, "unknown"),
    ]
    for kwargs, log_id in cases:
        logger = setup_logger(**kwargs)
        assert logger.name == "plancraft_" + log_id
        fh, ch = logger.handlers
        assert isinstance(fh, logging.FileHandler) and type(ch) is logging.StreamHandler
        assert fh.baseFilename == str(temp_home / ".morvo" / "logs" / ("plancraft_%s.log" % log_id))
        assert os.path.exists(fh.baseFilename)


def test_lines_of_file_and_console(setup_logger, temp_home, monkeypatch):
    monkeypatch.setenv("LOG_LEVEL", "DEBUG")
    console = io.StringIO()
    logger = setup_logger(project_hash="abc123", stream=console)
    root_records = []

    class RootSeen(logging.Handler):
        def emit(self, record):
            root_records.append(record.getMessage())
    root_handler = RootSeen()
    logging.getLogger().addHandler(root_handler)
    try:
        logger.info("Start")
        logger.log(25, "between")
        logger.info("[INFO] already tagged")
        logger.warning("[INFO] other tag")
        logger.error({"a": 1})
        logger.debug("value %s of %d", "x", 3)
    finally:
        logging.getLogger().removeHandler(root_handler)
    assert console.getvalue().splitlines() == [
        "[JobID: abc123] [INFO] Start",
        "between",
        "[INFO] already tagged",
        "[JobID: abc123] [WARNING] [INFO] other tag",
        "[JobID: abc123] [ERROR] {'a': 1}",
        "[JobID: abc123] [DEBUG] value x of 3",
    ]
    lines = file_lines(logger.handlers[0].baseFilename)
    stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"
    expected = ["INFO - Start", "Level 25 - between", "INFO - [INFO] already tagged", "WARNING - [INFO] other tag",
                "ERROR - {'a': 1}", "DEBUG - value x of 3"]
    assert len(lines) == len(expected)
    for line, tail in zip(lines, expected):
        assert re.fullmatch(stamp + r" - \[JobID: abc123\] - " + re.escape(tail), line), line
    assert root_records[0] == "[JobID: abc123] [INFO] Start"
    assert root_records[4] == "[JobID: abc123] [ERROR] {'a': 1}"


def test_warning_level_filters_both_handlers(setup_logger, monkeypatch):
    monkeypatch.setenv("LOG_LEVEL", "WARNING")
    console = io.StringIO()
    logger = setup_logger(job_id="w1", stream=console)
    logger.info("no")
    logger.debug("no")
    logger.warning("yes")
    assert console.getvalue() == "[JobID: w1] [WARNING] yes\n"
    assert len(file_lines(logger.handlers[0].baseFilename)) == 1


def test_project_folder_search(setup_logger, temp_home):
    base = temp_home / ".morvo" / "cache" / "report"
    for user in ("u1", "u2"):
        (base / user / "hash1").mkdir(parents=True)
    (base / "plainfile").write_text("x")
    listed = [e for e in os.listdir(base) if (base / e).is_dir()]
    logger = setup_logger(project_hash="hash1")
    assert logger.handlers[0].baseFilename == str(base / listed[0] / "hash1" / "logs" / "plancraft_hash1.log")
    # No user folder holds it: the default folder.
    logger = setup_logger(project_hash="other")
    assert logger.handlers[0].baseFilename == str(temp_home / ".morvo" / "logs" / "plancraft_other.log")
    # A plain file named after the hash counts as the match; making "logs" under it fails.
    (base / "u0").mkdir()
    for user in os.listdir(base):
        if (base / user).is_dir():
            (base / user / "filehash").write_text("")
    with pytest.raises(NotADirectoryError):
        setup_logger(project_hash="filehash")
    assert logging.getLogger("plancraft_filehash").handlers == []


def test_given_log_file_and_failures(setup_logger, tmp_path):
    path = tmp_path / "given.log"
    path.write_text("earlier\n", encoding="utf-8")
    logger = setup_logger(job_id="../x", log_file=str(path))  # the given file decides; the id names nothing
    logger.warning("added")
    assert file_lines(path)[0] == "earlier" and file_lines(path)[1].endswith(" - [JobID: ../x] - WARNING - added")
    second = setup_logger(job_id="../x", log_file=str(path))
    assert second is logger and len(logger.handlers) == 2
    with pytest.raises(FileNotFoundError):
        setup_logger(job_id="gone", log_file=str(tmp_path / "missing" / "x.log"))
    assert logging.getLogger("plancraft_gone").handlers == []


@pytest.mark.parametrize("kwargs", [{"job_id": "a/b"}, {"project_hash": ".."}, {"job_id": "."},
                                    {"project_hash": "a\\b"}, {"job_id": "a\0b"}])
def test_ids_that_would_leave_the_folder_are_refused(setup_logger, temp_home, kwargs):
    with pytest.raises(ValueError):
        setup_logger(**kwargs)
    assert not (temp_home / ".morvo" / "logs").exists()


@pytest.mark.parametrize("kwargs,name", [({"job_id": 123}, "job_id"), ({"project_hash": b"x"}, "project_hash"),
                                         ({"log_file": 1.5}, "log_file")])
def test_argument_types(plancraft, kwargs, name):
    with pytest.raises(TypeError, match="argument '%s'" % name):
        plancraft._setup_logger(**kwargs)
