"""Two runs over one document at once: the document's image folder
(.extracts/<stem>) is made, filled and cleared by one run at a time, so a run
that found no images never removes the folder another run is writing into."""
import os
import subprocess
import sys
import textwrap
import time

import modeltools

make_pdf = modeltools.load_module("document_images_for_race",
                                  os.path.join(os.path.dirname(__file__), "test_document_images.py")).make_pdf

# Run "first" finds no images, but only once run "second" has begun extracting
# (or after a few seconds, when a lock keeps "second" out); "second" extracts
# the real images a moment later, after "first" would have cleared the folder.
CHILD = """
import time, utils
real = utils.extract_images_from_pdf
role, marks = os.environ["ROLE"], os.environ["MARKS"]
def paced(file_path, extract_dir):
    open(os.path.join(marks, role), "w").close()
    if role == "first":
        deadline = time.monotonic() + 60  # the second run's start-up, on a busy machine too
        while not os.path.exists(os.path.join(marks, "second")) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        return []
    time.sleep(1.0)
    return real(file_path, extract_dir)
utils.extract_images_from_pdf = paced
p.process_image = lambda path, settings: {"description": "설명 " + os.path.basename(path), "text_content": ""}
out(p.process_document(os.environ["PDF"], temp_settings={"rag_mode": "rich", "generate_image_embeddings": "no"}))
"""


def test_a_run_without_images_never_clears_the_folder_another_run_fills(ingest, tmp_path, temp_home):
    pdf = ingest.docs / "report.pdf"
    make_pdf(pdf, [("Market growth plan for the customers of this report section. " * 8, 2)])
    marks = tmp_path / "marks"
    marks.mkdir()
    prelude = sys.modules[type(ingest).__module__].PRELUDE.format(port=ingest.redis_port)
    env = dict(os.environ, HOME=str(temp_home), RAG_EMBEDDING_MODEL=sys.modules[type(ingest).__module__].MODEL_REPO,
               HF_ENDPOINT="http://127.0.0.1:9", RAG_DOCS_PATH=str(ingest.docs), USE_ENHANCED_EMBEDDING="false",
               PDF=str(pdf), MARKS=str(marks))

    def start(role):
        return subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent(CHILD)], env=dict(env, ROLE=role),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    first = start("first")
    deadline = time.monotonic() + 60
    while not (marks / "first").exists():
        assert time.monotonic() < deadline and first.poll() is None, first.communicate()
        time.sleep(0.01)
    second = start("second")
    outs = {}
    for name, proc in (("first", first), ("second", second)):
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, out[-3000:] + err[-3000:]
        outs[name] = out
    assert "이미지 추출 실패" not in outs["second"], outs["second"][-3000:]
    assert "이미지 추출 완료: 2개" in outs["second"]
    assert sorted(os.listdir(ingest.docs / ".extracts" / "report")) == ["report_page_1_1.jpg", "report_page_1_2.jpg"]
