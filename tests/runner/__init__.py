# Everything the runner tests write goes below one folder, removed at exit.
import atexit
import shutil
import tempfile

tempfile.tempdir = tempfile.mkdtemp(prefix="forkbench-runner-tests-")
atexit.register(shutil.rmtree, tempfile.tempdir, True)
