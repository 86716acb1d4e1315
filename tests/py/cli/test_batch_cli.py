"""The batch command line: what it collects, what it ingests once, what it
prints and how it ends."""
import json
import os

USAGE = "Usage: python docmill <folder or file1> [file2] [file3] ..."

TEXT = "스마트팜 수경재배는 양액을 순환시켜 작물을 기른다. Solar batteries store surplus power for the evening.\n"


def write(path, text=TEXT):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def test_no_argument_prints_the_usage_line_only(cli, tmp_path):
    run = cli.run_as_program(cwd=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (1, USAGE + "\n", "")


def test_nothing_supported_reports_no_documents_and_ignores_a_planted_utils(cli, tmp_path):
    work = tmp_path / "work"
    write(work / "notes.png", "x")
    write(work / "report.pdf.bak", "x")
    marker = tmp_path / "planted-utils-ran"
    # A utils.py in the working folder must never be taken for the host's.
    write(work / "utils.py", f"open({str(marker)!r}, 'w').close()\nraise SystemExit(9)\n")
    run = cli.run_as_program("notes.png", "report.pdf.bak", "missing.txt", "", "empty-folder", cwd=work)
    assert not marker.exists()
    assert run.returncode == 1 and run.stderr == ""
    assert run.info() == ["No documents found to process"]
    assert run.report == {"status": "error", "message": "No documents to process", "logs": []}
    assert len(run.lines) == 2


def test_two_folders_hidden_entered_links_not_names_by_ending(cli, tmp_path):
    a, b, elsewhere = tmp_path / "a", tmp_path / "b", tmp_path / "elsewhere"
    write(a / "one.txt")
    write(a / ".extracts" / "two.md")        # hidden folder: entered
    write(a / "REPORT.MD")                   # the name is lower-cased for the test
    write(a / "report.md.bak")
    write(a / "picture.png")
    write(elsewhere / "linked.txt")
    os.symlink(elsewhere, a / "link-to-folder")  # a link to a folder: neither entered nor a file
    write(b / "three.py", "def tide_height(hours):\n    return 2.0 + 1.2 * hours\n")
    write(b / "deep" / "er" / "four.txt")
    empty = tmp_path / "empty"
    empty.mkdir()

    run = cli.run(str(a), "b", str(empty), cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    info = run.info()
    assert info[:6] == [f"\nStarting folder scan: {a}", "Found 3 documents", "\nStarting folder scan: b",
                        "Found 5 documents", f"\nStarting folder scan: {empty}", "Found 5 documents"]
    assert "\nStarting to process 5 documents" in info
    expected = {str(a / "one.txt"), str(a / ".extracts" / "two.md"), str(a / "REPORT.MD"), str(b / "three.py"),
                str(b / "deep" / "er" / "four.txt")}
    started = {m.split(": ", 1)[1] for m in info if m.startswith("\nStarting file processing: ")}
    assert started == expected
    report = run.report
    assert report["status"] == "success", report
    assert report["summary"] == {"total": 5, "success": 5, "partial": 0, "error": 0, "updated": 0}
    assert {r["file_path"] for r in report["results"]} == expected
    assert report["message"] == "All documents processed" and report["logs"] == []
    assert list(report) == ["status", "message", "summary", "results", "logs"]
    assert cli.stored_files() == expected


def test_a_file_named_twice_is_processed_once_and_a_rerun_is_success_not_updated(cli, tmp_path):
    docs = tmp_path / "docs"
    write(docs / "a.txt")
    write(docs / "sub" / "b.md")
    write(docs / ".md")  # a name that is nothing but a listed extension
    first = cli.run("a.txt", "./a.txt", "../docs/a.txt", cwd=docs)
    assert first.returncode == 0, first.stdout + first.stderr
    assert [r["file_path"] for r in first.report["results"]] == [str(docs / "a.txt")]
    assert first.report["summary"]["total"] == 1

    again = cli.run("./a.txt", str(docs), cwd=docs)
    info = again.info()
    assert "Found 4 documents" in info  # running total: repeats counted
    assert "\nStarting to process 3 documents" in info
    paths = [r["file_path"] for r in again.report["results"]]
    assert sorted(paths) == sorted([str(docs / "a.txt"), str(docs / "sub" / "b.md"), str(docs / ".md")])
    rerun = next(r for r in again.report["results"] if r["file_path"] == str(docs / "a.txt"))
    assert rerun["status"] == "success" and not rerun.get("updated")
    summary = again.report["summary"]
    assert summary["total"] == 3 and summary["updated"] == 0
    assert summary["success"] + summary["partial"] + summary["error"] <= 3


def test_every_file_failing_is_partial_success_with_exit_zero(cli, tmp_path):
    bad = tmp_path / "bad"
    (bad).mkdir()
    (bad / "broken.docx").write_bytes(b"PK\x03\x04 not really a zip")
    (bad / "empty.txt").write_bytes(b"")
    run = cli.run(str(bad))
    assert run.returncode == 0, run.stdout + run.stderr
    report = run.report
    assert report["status"] == "partial_success"
    assert report["summary"]["error"] == report["summary"]["total"] == 2
    assert report["summary"]["success"] == 0


def test_redis_down_ends_the_run_with_one_line_and_no_report(cli, tmp_path):
    import dbtools
    write(tmp_path / "a.txt")
    run = cli.run(str(tmp_path / "a.txt"), redis_port=dbtools.free_port())
    assert run.returncode not in (0, 1)
    err = run.stderr.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("Redis is not reachable") and "scripts/services start" in err[0]
    assert not any(line.startswith("{") for line in run.lines)


def test_names_that_are_not_utf8_are_processed_and_reported_like_any_other(cli, tmp_path):
    # A folder and a file named in cp949 (as an unpacked archive leaves them):
    # Python's os.walk and print carry such names with surrogateescape, so the
    # run goes on, processes every file and prints its report.
    folder = os.path.join(os.fsencode(tmp_path), "자료".encode("cp949"))
    os.makedirs(folder)
    odd = os.path.join(folder, "보고서.txt".encode("cp949"))
    with open(odd, "wb") as f:
        f.write(TEXT.encode("utf-8"))
    write(tmp_path / "자료-utf8" / "plain.txt")
    proc = cli.run_bytes(os.fsdecode(folder), str(tmp_path / "자료-utf8"))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stderr == b""
    lines = proc.stdout.splitlines()
    assert any(line.endswith(b"] INFO: ") for line in lines)
    assert b"Starting folder scan: " + folder in lines
    assert b"Starting file processing: " + odd in lines
    report = json.loads(lines[-1].decode("utf-8", "surrogateescape"))
    assert report["summary"]["total"] == 2, report
    paths = {r["file_path"] for r in report["results"]}
    assert paths == {os.fsdecode(odd), str(tmp_path / "자료-utf8" / "plain.txt")}
