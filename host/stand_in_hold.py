"""A test's hold on one step of a stand-in: when the environment variable
names a folder, the step writes `held` there and waits until `go` appears
beside it (five minutes at most), so a test can act while the step is under
way, in another process too."""
import os
import time

MOST = 300


def hold(variable):
    folder = os.environ.get(variable)
    if not folder:
        return
    open(os.path.join(folder, "held"), "w").close()
    go = os.path.join(folder, "go")
    end = time.monotonic() + MOST
    while not os.path.exists(go) and time.monotonic() < end:
        time.sleep(0.02)
