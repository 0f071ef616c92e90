# Everything the runner tests write goes below one folder, removed at exit.
import atexit
import os
import shutil
import tempfile


tempfile.tempdir = tempfile.mkdtemp(prefix="forkbench-runner-tests-")
atexit.register(shutil.rmtree, tempfile.tempdir, True)

# The machine-wide measuring lock in a folder of the tests' own, so that they
# neither wait for nor keep out a comparison that runs on this machine
# meanwhile; the commands they start inherit it.
os.environ["FORKBENCH_LOCK_DIR"] = tempfile.mkdtemp(prefix="locks-")
