"""Jobs of one project saving and recording side by side: a companion PDF
whose name another report holds takes a free one, a companion is named after
the name its document took, and the job's first write of the project's
record keeps an output another job recorded meanwhile."""
import json
import os

import utils
from plancraft.job_doubles import SUMMARY, run
from plancraft.log_lines import Lines
from plancraft.test_report_job_generation import env  # noqa: F401  (the fixture)


def outputs(folder):
    with open(os.path.join(str(folder), "000_metadata.json"), encoding="utf-8") as f:
        return [o["file_path"] for o in json.load(f)["outputs"]]


def test_a_companion_whose_name_another_report_holds(env, plancraft):  # noqa: F811
    # A PDF report and an HWPX report of the project stamped alike.
    first = run(env.make().create_business_plan(SUMMARY, str(env.out), timestamp="20260315_120000"))
    pdf = first["file_path"]
    kept = open(pdf, "rb").read()
    g = env.make()
    g.output_format = "hwpx"
    g.doc = utils.HWPDocument()
    g.secondary_doc = utils.PDFDocument()
    second = run(g.create_business_plan(SUMMARY, str(env.out), output_format="hwpx", timestamp="20260315_120000"))
    assert first["success"] and second["success"]
    assert second["file_path"] == pdf[:-len(".pdf")] + ".hwpx"
    companion = pdf[:-len(".pdf")] + "_2.pdf"
    assert second["companion_file"]["path"] == companion and os.path.getsize(companion) > 0
    assert open(pdf, "rb").read() == kept
    for folder in (env.out, first["cache_dir"]):
        assert outputs(folder) == [pdf, second["file_path"]]


def test_a_report_made_again_under_its_stamp_replaces_only_its_own_companion(env, plancraft):  # noqa: F811
    # A PDF report holds the HWPX report's companion name, so the HWPX
    # report's companion took "_2"; the HWPX report made again under the same
    # stamp replaces its own companion and leaves the PDF report alone.
    first = run(env.make().create_business_plan(SUMMARY, str(env.out), timestamp="20260315_120000"))
    pdf = first["file_path"]
    kept = open(pdf, "rb").read()
    companions = []
    for _ in range(2):
        g = env.make()
        g.output_format = "hwpx"
        g.doc = utils.HWPDocument()
        g.secondary_doc = utils.PDFDocument()
        again = run(g.create_business_plan(SUMMARY, str(env.out), output_format="hwpx", timestamp="20260315_120000"))
        assert again["success"] and again["file_path"] == pdf[:-len(".pdf")] + ".hwpx"
        companions.append(again["companion_file"]["path"])
    assert companions == [pdf[:-len(".pdf")] + "_2.pdf"] * 2
    assert open(pdf, "rb").read() == kept
    assert sorted(n for n in os.listdir(env.out) if not n.startswith("000_")) == sorted(
        os.path.basename(p) for p in (pdf, again["file_path"], companions[0]))


def test_a_companion_takes_the_free_name_its_document_took(env, plancraft):  # noqa: F811
    # Two HWPX reports of the project stamped in one second: the other one's
    # document takes the name this job asked for while this one is being
    # written, before the other's companion has a name.
    g = env.make()
    g.output_format = "hwpx"
    g.doc = utils.HWPDocument()
    g.secondary_doc = utils.PDFDocument()
    own_save, asked = g.save, []

    def save(path):
        asked.append(path)
        with open(path, "wb") as f:
            f.write(b"the other report")
        return own_save(path)
    g.save = save
    result = run(g.create_business_plan(SUMMARY, str(env.out), output_format="hwpx"))
    assert result["success"], result
    (other,) = asked
    stem = other[:-len(".hwpx")]
    assert result["file_path"] == stem + "_2.hwpx"
    assert result["companion_file"]["path"] == stem + "_2.pdf"
    # The name the other report's companion will take is left to it.
    assert sorted(os.listdir(env.out)) == sorted(os.path.basename(p) for p in (
        str(env.out / "000_metadata.json"), other, stem + "_2.hwpx", stem + "_2.pdf"))


class RecordedMeanwhile(Lines):
    """The job's logger: while the job loads the project's record, another
    job records its output there."""

    def __init__(self, record, entry):
        super().__init__()
        self.record, self.entry = record, entry

    def debug(self, message):
        self.lines.append(("debug", message))
        if message.startswith("기존 프로젝트 메타데이터 로드") and self.entry:
            with open(self.record, encoding="utf-8") as f:
                data = json.load(f)
            data["outputs"].append(self.entry)
            with open(self.record, "w", encoding="utf-8") as f:
                json.dump(data, f, ensure_ascii=False, indent=2)
            self.entry = None


def test_the_first_record_write_keeps_an_output_recorded_meanwhile(env, plancraft, monkeypatch):  # noqa: F811
    first = run(env.make(real_writer=False).create_business_plan(SUMMARY, str(env.out), timestamp="20240101_090000"))
    record = os.path.join(first["cache_dir"], "000_metadata.json")
    other = dict(json.load(open(record, encoding="utf-8"))["outputs"][0], file_path="/elsewhere/other.pdf")
    log = RecordedMeanwhile(record, other)
    monkeypatch.setattr(plancraft, "_setup_logger", lambda **kw: log)
    second = run(env.make(real_writer=False).create_business_plan(SUMMARY, str(env.out),
                                                                  timestamp="20240101_100000"))
    assert second["success"] and log.entry is None
    assert outputs(first["cache_dir"]) == [first["file_path"], "/elsewhere/other.pdf", second["file_path"]]
