"""Stand-in for the platform's document converter: office documents to PDF
through the office suite run headless, and PDF pages to PNG images through
pdftoppm.

Each conversion runs the office suite with a private profile in a temporary
folder (so concurrent conversions and the user's own session never share
one), in a process group of its own, with a time-out after which that group,
and nothing else, is killed. Switches for tests: `fail_on[name]` makes the
operation `name` raise that exception; `OFFICE_COMMAND` names the office
executable; `TIMEOUT` is the time-out in seconds; the environment variable
DOCUMENT_CONVERTER_HOLD (a folder, see stand_in_hold) holds every PDF
conversion at its start.
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from stand_in_hold import hold

OFFICE_COMMAND = None  # None: the first of the suite's launchers found on PATH
TIMEOUT = 180
fail_on = {}


def _office_executable():
    if OFFICE_COMMAND:
        return OFFICE_COMMAND
    for name in ("soffice", "libreoffice"):
        found = shutil.which(name)
        if found:
            return found
    raise FileNotFoundError("office suite not found on PATH")


def _run_group(argv, timeout, env=None):
    """Runs argv in a new session; on time-out kills that session's group only."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, env=env)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.communicate()
        raise
    return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


class DocumentConverter:
    def __init__(self, timeout=None):
        self.timeout = TIMEOUT if timeout is None else timeout

    def convert_to_pdf(self, document_path, output_dir):
        """The PDF of `document_path` written into `output_dir` (its path as
        text), or None when the office suite made none."""
        if "convert_to_pdf" in fail_on:
            raise fail_on["convert_to_pdf"]
        hold("DOCUMENT_CONVERTER_HOLD")
        source = os.path.abspath(os.fspath(document_path))
        output_dir = os.fspath(output_dir)
        with tempfile.TemporaryDirectory(prefix="converter-") as work:
            profile = Path(work, "profile").as_uri()
            out = os.path.join(work, "out")
            os.mkdir(out)
            env = dict(os.environ)
            env["HOME"] = work
            argv = [_office_executable(), "--headless", "--norestore", "--nolockcheck",
                    "-env:UserInstallation=" + profile, "--convert-to", "pdf", "--outdir", out, source]
            code, _, _ = _run_group(argv, self.timeout, env=env)
            made = os.path.join(out, Path(source).stem + ".pdf")
            if code != 0 or not os.path.isfile(made) or os.path.getsize(made) == 0:
                return None
            target = os.path.join(output_dir, Path(source).stem + ".pdf")
            shutil.move(made, target)
            return target

    def _convert_pdf_to_images(self, pdf_path, output_dir, dpi=150):
        """One PNG per page of the PDF in `output_dir`, in page order."""
        if "_convert_pdf_to_images" in fail_on:
            raise fail_on["_convert_pdf_to_images"]
        pdf_path = os.fspath(pdf_path)
        prefix = os.path.join(os.fspath(output_dir), Path(pdf_path).stem + "-page")
        code, _, err = _run_group(["pdftoppm", "-r", str(int(dpi)), "-png", pdf_path, prefix], self.timeout)
        if code != 0:
            return []
        pages = glob.glob(glob.escape(prefix) + "-*.png")
        number = re.compile(r"-(\d+)\.png$")
        pages = [p for p in pages if number.search(p)]
        return sorted(pages, key=lambda p: int(number.search(p).group(1)))


def get_converter():
    if "get_converter" in fail_on:
        raise fail_on["get_converter"]
    return DocumentConverter()
