"""Report jobs of one project reading its cache folder while other jobs write
there (report_run.py in processes of their own): a temporary file that goes
between the folder's listing and the look at it is passed over, and a slide
deck's reservation of its name (on a file system with neither hard links nor
rename flags) is never taken for a cache file, neither while its build holds
it nor after that build was killed, when the next job removes it."""
import glob
import os
import signal

import pytest

from plancraft.test_report_command_failures import ROOT
from plancraft.test_report_command_stops import wait_until
from plancraft.test_report_saves_at_once import cache_folders, finished, start

TESTLIB = os.path.join(ROOT, "build", "testlib")
RACES = os.path.join(TESTLIB, "libcache_races.so")
FAULTS = os.path.join(TESTLIB, "libfs_faults.so")

pytestmark = pytest.mark.skipif(not (os.path.exists(RACES) and os.path.exists(FAULTS)),
                                reason="the preload libraries are built with the tests (build/testlib)")

# A temporary of another job's record write, as common/atomic_file names them.
TEMPORARY = ".~5eed5eed5eed5eed.metadata"


def cache_folder(home):
    (folder,) = cache_folders(home)
    return folder


def test_a_temporary_gone_before_its_look_is_passed_over(tmp_path):
    finished(start(tmp_path, "pdf"))
    folder = cache_folder(tmp_path)
    with open(os.path.join(folder, TEMPORARY), "w") as f:
        f.write("{}")
    # Another job renames its temporary away between this job's listing of
    # the folder and its look at the entry.
    second = finished(start(tmp_path, "pdf", LD_PRELOAD=RACES, CACHE_RACES_VANISH_PREFIX=TEMPORARY[:6]))
    assert os.path.isfile(second) and not os.path.exists(os.path.join(folder, TEMPORARY))


def reservations(folder):
    return [n for n in os.listdir(folder) if os.path.islink(os.path.join(folder, n))]


def test_a_deck_reservation_held_then_left_by_a_killed_build(tmp_path):
    finished(start(tmp_path, "pdf"))
    folder = cache_folder(tmp_path)
    marker = tmp_path / "held"
    deck = start(tmp_path, "pptx", LD_PRELOAD=FAULTS + ":" + RACES, FS_FAULTS_REFUSE_RENAME_FLAGS="1",
                 FS_FAULTS_REFUSE_LINKS="1", CACHE_RACES_HOLD_RENAME=".pptx", CACHE_RACES_HOLD_MARKER=str(marker))
    try:
        assert wait_until(marker.exists, 600, deck), deck.communicate()[1][-3000:]
        (reserved,) = reservations(folder)
        assert reserved.endswith(".pptx")
        # A job of the project while the build holds its reservation.
        finished(start(tmp_path, "pdf"))
        assert reservations(folder) == [reserved]
    finally:
        deck.send_signal(signal.SIGKILL)
        deck.communicate()
    # Every later job of the project: the killed build's reservation goes.
    for _ in range(2):
        assert os.path.isfile(finished(start(tmp_path, "pdf")))
        assert reservations(folder) == []
        assert glob.glob(os.path.join(folder, ".~claim-*")) == []
