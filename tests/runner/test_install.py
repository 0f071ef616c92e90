"""What a command needs installed: dpkg's database read once, a package of
the machine's own architecture known with or without its suffix, the exact
command given when this is not root, and apt-get's failures named."""

import importlib.util
import io
import os
import tempfile
import unittest
from contextlib import redirect_stderr
from unittest import mock

from tools.runner import install
from tools.runner.install import Missing


def fake_dpkg(installed, foreign="", apt_fails=()):
    """A folder of stand-ins for dpkg-query, dpkg and apt-get: dpkg-query
    prints `installed` (its lines as dpkg's database gives them), dpkg
    answers amd64 and the foreign architectures, apt-get notes its words
    and fails for those of apt_fails. Returns (folder, the calls' file)."""
    tools = tempfile.mkdtemp()
    calls = os.path.join(tools, "calls")
    scripts = {
        "dpkg-query": f"cat <<'EOF'\n{installed}\nEOF\n",
        "dpkg": f'echo "dpkg $*" >> {calls}\n'
                f'case "$1" in --print-architecture) echo amd64 ;; --print-foreign-architectures) echo "{foreign}" ;; '
                "esac\n",
        "apt-get": f'echo "apt-get $*" >> {calls}\n'
                   + "".join(f'[ "$1" = {word} ] && exit 100\n' for word in apt_fails) + "exit 0\n",
    }
    for name, body in scripts.items():
        path = os.path.join(tools, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
    return tools, calls


def calls_of(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [line for line in f.read().splitlines() if not line.startswith("dpkg --print")]
    except FileNotFoundError:
        return []


class Installing(unittest.TestCase):
    def on(self, tools, uid):
        env = mock.patch.dict(os.environ, {"PATH": tools + os.pathsep + os.environ["PATH"]})
        return env, mock.patch("os.geteuid", return_value=uid)

    def test_what_is_missing_is_read_from_dpkg_with_or_without_the_own_architecture(self):
        database = ("cmake install ok installed\ncmake installed\n"
                    "libboost-thread-dev:amd64 installed\n"
                    "libboost-thread-dev:i386 installed\n"
                    "wine32:i386 config-files\n"
                    "spin not-installed")
        tools, _ = fake_dpkg(database)
        with mock.patch.dict(os.environ, {"PATH": tools + os.pathsep + os.environ["PATH"]}):
            for packages, want in [
                    (["cmake"], []),
                    (["libboost-thread-dev"], []),              # installed as :amd64
                    (["libboost-thread-dev:amd64"], []),
                    (["libboost-thread-dev:i386"], []),
                    (["wine32:i386", "spin", "cmake", "gdb"], ["wine32:i386", "spin", "gdb"])]:  # in their order
                with self.subTest(packages=packages):
                    self.assertEqual(install.missing(packages), want)

    def test_not_root_names_the_exact_command_and_installs_nothing(self):
        for foreign, first in (("", "sudo dpkg --add-architecture i386 && "), ("i386", "")):
            with self.subTest(foreign=foreign):
                tools, calls = fake_dpkg("", foreign=foreign)
                env, uid = self.on(tools, 1000)
                with env, uid, self.assertRaises(Missing) as caught:
                    install.install(["cmake", "wine32:i386"], err=io.StringIO())
                self.assertEqual(str(caught.exception),
                                 f"missing packages cmake wine32:i386; install them with: {first}sudo apt-get update "
                                 "&& sudo apt-get install -y cmake wine32:i386")
                self.assertEqual(calls_of(calls), [])

    def test_root_adds_i386_when_needed_and_installs_only_what_is_missing(self):
        tools, calls = fake_dpkg("cmake installed")
        env, uid = self.on(tools, 0)
        err = io.StringIO()
        with env, uid:
            install.install(["cmake", "wine32:i386", "spin"], err=err)
        self.assertEqual(calls_of(calls), ["dpkg --add-architecture i386", "apt-get update -qq",
                                           "apt-get install -y -qq wine32:i386 spin"])
        self.assertEqual(err.getvalue(), "forkbench: installing wine32:i386 spin\n")

    def test_nothing_missing_runs_nothing(self):
        tools, calls = fake_dpkg("cmake installed")
        env, uid = self.on(tools, 0)
        with env, uid:
            install.install(["cmake"], err=io.StringIO())
        self.assertEqual(calls_of(calls), [])

    def test_a_failing_apt_get_is_named_in_one_line(self):
        for step, why in (("update", "apt-get update failed; check the network and the apt sources"),
                          ("install", "apt-get install spin failed")):
            with self.subTest(step=step):
                tools, _ = fake_dpkg("", apt_fails=(step,))
                env, uid = self.on(tools, 0)
                with env, uid, self.assertRaises(Missing) as caught:
                    install.install(["spin"], err=io.StringIO())
                self.assertEqual(str(caught.exception), why)

    def test_without_dpkg_it_says_what_it_needs(self):
        empty = tempfile.mkdtemp()
        with mock.patch.dict(os.environ, {"PATH": empty}), self.assertRaises(Missing) as caught:
            install.missing(["cmake"])
        self.assertIn("Debian-based system", str(caught.exception))


class OnANode(unittest.TestCase):
    """Inside a Slurm job, on a node of a cluster, nothing is installed and
    dpkg is not asked: what this Python and the PATH lack is named."""

    def test_a_command_in_a_job_installs_nothing_and_names_what_is_lacking(self):
        from tools.runner.cli import main
        tools, calls = fake_dpkg("")  # dpkg would say nothing is installed
        real = importlib.util.find_spec
        err = io.StringIO()
        with mock.patch.dict(os.environ, {"PATH": tools + os.pathsep + os.environ["PATH"], "SLURM_JOB_ID": "7"}), \
                mock.patch("os.geteuid", return_value=0), \
                mock.patch("importlib.util.find_spec", lambda name, *a: None if name == "scipy" else real(name, *a)), \
                redirect_stderr(err):
            rc = main(["entry", "diff", tempfile.mkdtemp(), tempfile.mkdtemp()])
        self.assertEqual(rc, 1)
        self.assertEqual(len(err.getvalue().strip().splitlines()), 1, err.getvalue())
        self.assertIn("scipy missing on", err.getvalue())
        self.assertIn("installs nothing", err.getvalue())
        self.assertEqual(calls_of(calls), [], "no apt-get, no dpkg")

    def test_what_a_build_needs_is_looked_for_only_where_it_builds(self):
        with mock.patch.dict(os.environ, {"PATH": tempfile.mkdtemp()}):
            self.assertEqual(install.lacking(builds=True)[-3:], ["cmake", "ninja", "g++"])
            self.assertFalse(set(install.lacking(builds=False)) & {"cmake", "ninja", "g++"})


if __name__ == "__main__":
    unittest.main()
