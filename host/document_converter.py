"""Stand-in for the platform's document converter: office documents to PDF
through the office suite run headless, and PDF pages to PNG images through
pdftoppm.

Each conversion runs the office suite with a private profile in a temporary
folder (so concurrent conversions and the user's own session never share
one), in a process group of its own, with a time-out after which that group,
and nothing else, is killed. The group ends too when the process that started
it ends, however it ends (a guard in the group watches a pipe only that
process can write to), and a conversion's folder left by a process that was
killed goes at the next conversion: a lock its process holds on a file inside
tells whether that process still runs. Switches for tests: `fail_on[name]` makes the
operation `name` raise that exception; `OFFICE_COMMAND` names the office
executable; `TIMEOUT` is the time-out in seconds; the environment variable
DOCUMENT_CONVERTER_HOLD (a folder, see stand_in_hold) holds every PDF
conversion at its start.
"""
import errno
import fcntl
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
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


# Runs the command named after the pipe's read end as its child, in the guard's
# own process group, and exits with the child's status; once the pipe's other
# end is closed (the process that started the guard has ended, or killed),
# it kills the whole group, itself included.
GUARD = """
import os, signal, subprocess, sys, threading
watched = int(sys.argv[1])
def starter_gone():
    while os.read(watched, 4096):
        pass
    os.killpg(0, signal.SIGKILL)
threading.Thread(target=starter_gone, daemon=True).start()
code = subprocess.Popen(sys.argv[2:]).wait()
sys.exit(code if code >= 0 else 128 - code)
"""


def _run_group(argv, timeout, env=None):
    """Runs argv under a guard in a new session; on time-out, or when the wait
    is cut short (an interrupt on this thread), kills that session's group
    only. The group never outlives this process."""
    watched, alive = os.pipe()
    try:
        proc = subprocess.Popen([sys.executable, "-I", "-c", GUARD, str(watched)] + list(argv),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, env=env,
                                pass_fds=(watched,))
    except BaseException:
        os.close(alive)
        raise
    finally:
        os.close(watched)
    try:
        out, err = proc.communicate(timeout=timeout)
    except BaseException:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.communicate()
        raise
    finally:
        os.close(alive)
    return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


FOLDER_PREFIX = "converter-"
LOCK, OWNER = "lock", "owner"
REFUSED = (errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL, errno.ENOSYS)


def _lock(fd, wait):
    """Takes the whole-file lock on fd: True, False while another holds it,
    None where the file system takes no lock at all. A file system that
    refuses flock (some NFS mounts) may still take a process lock."""
    flags = fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB)
    for take in (fcntl.flock, fcntl.lockf):
        try:
            take(fd, flags)
            return True
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EACCES):
                return False
            if e.errno not in REFUSED:
                raise
    return None


def _private_folder():
    """A new conversion folder and the open lock file this process holds in
    it. Its owner is noted only once the lock is held, so a folder without
    one is never taken for left."""
    work = tempfile.mkdtemp(prefix=FOLDER_PREFIX)
    try:
        fd = os.open(os.path.join(work, LOCK), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            if _lock(fd, wait=True):
                with open(os.path.join(work, OWNER + ".new"), "w") as f:
                    f.write(str(os.getpid()))
                os.rename(os.path.join(work, OWNER + ".new"), os.path.join(work, OWNER))
        except BaseException:
            os.close(fd)
            raise
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    return work, fd


def _remove_left_folders():
    """Removes the conversion folders of this user whose process is gone:
    their lock is free. A folder of this process is in use (a process lock
    would not stand against it), and one that cannot be told stays."""
    root = tempfile.gettempdir()
    try:
        names = os.listdir(root)
    except OSError:
        return
    for name in names:
        if not name.startswith(FOLDER_PREFIX):
            continue
        folder = os.path.join(root, name)
        try:
            st = os.lstat(folder)
            with open(os.path.join(folder, OWNER)) as f:
                owner = int(f.read())
            fd = os.open(os.path.join(folder, LOCK), os.O_RDWR | os.O_NOFOLLOW)
        except (OSError, ValueError):
            continue
        try:
            if st.st_uid == os.getuid() and owner != os.getpid() and _lock(fd, wait=False):
                shutil.rmtree(folder, ignore_errors=True)
        except OSError:
            pass
        finally:
            os.close(fd)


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
        _remove_left_folders()
        work, lock = _private_folder()
        try:
            profile = Path(work, "profile").as_uri()
            out = os.path.join(work, "out")
            os.mkdir(out)
            # The suite's own temporary files too go with the folder, however it ends.
            env = dict(os.environ, HOME=work, TMPDIR=work)
            argv = [_office_executable(), "--headless", "--norestore", "--nolockcheck",
                    "-env:UserInstallation=" + profile, "--convert-to", "pdf", "--outdir", out, source]
            code, _, _ = _run_group(argv, self.timeout, env=env)
            made = os.path.join(out, Path(source).stem + ".pdf")
            if code != 0 or not os.path.isfile(made) or os.path.getsize(made) == 0:
                return None
            target = os.path.join(output_dir, Path(source).stem + ".pdf")
            shutil.move(made, target)
            return target
        finally:
            # Removed while still locked, so no other run takes it meanwhile.
            shutil.rmtree(work, ignore_errors=True)
            os.close(lock)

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
