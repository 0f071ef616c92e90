"""A Slurm cluster on this machine, to try a fleet without a cluster:
munged, slurmctld and a slurmd for each node, from Debian's packages, with
a configuration, ports, spool and logs of its own in one folder. Each daemon
is stopped by the process id it wrote; nothing of it outlives `stop`. The
tests start one in a folder of their own.

Its nodes share this host, or (hosts=True, for the tests) each is a host of
its own: its slurmd in a network namespace with an address of its own on a
bridge, its own host name, and its own mounts (its own /run/lock, and, for a
node that must not see them, an empty folder over the fleets' folders), so
that nothing passes for working only because the nodes share a machine."""

import json
import os
import shutil
import signal
import socket
import subprocess
import time

from ... import RunnerError
from ...measuring.processes import process_stat
from ...programs.builds import REPO
from .local_hosts import HOST_TOOLS, NETWORK, make_network, on_node, remove_network


NODES = (("n1", "fast"), ("n2", "slow"))  # (name, Slurm feature)
DAEMONS = ("munged", "slurmctld", "slurmd", "sbatch", "scontrol", "squeue", "scancel", "sinfo")
STATE = "cluster.json"
# Where `./forkbench fleet local start` keeps it: this checkout's build
# folder, or the folder this variable names.
ROOT_VARIABLE = "FORKBENCH_LOCAL_CLUSTER"


def default_root():
    return os.environ.get(ROOT_VARIABLE) or os.path.join(REPO, "build", "local-cluster")


def _free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def _alive(pid, name):
    """Whether pid is still the daemon `name` (a pid reused by another
    program is not)."""
    fields = process_stat(pid)
    if not fields or fields[0] in ("Z", "X"):
        return False
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            program = os.path.basename(f.read().split(b"\0")[0].decode("utf-8", "replace"))
    except OSError:
        return False
    return program == name.split("-")[0]


def _wait(ready, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if ready():
            return
        time.sleep(0.2)
    raise RunnerError(f"the local cluster did not come up: timed out waiting for {what}")


def missing(hosts=False):
    """Why a local cluster (of hosts) cannot run here, or None."""
    if os.geteuid() != 0:
        return "a local cluster's node daemons (slurmd) run as root: run it as root, or with sudo"
    absent = [d for d in DAEMONS if shutil.which(d) is None]
    if absent:
        return (f"Slurm's {', '.join(absent)} are not installed (Debian: sudo apt-get install -y slurm-wlm "
                "munge)")
    absent = [t for t in HOST_TOOLS if shutil.which(t) is None] if hosts else []
    if absent:
        return f"{', '.join(absent)} not installed (Debian: sudo apt-get install -y iproute2 util-linux)"
    return None


class LocalCluster:
    """The cluster kept in `root`: its configuration, and the daemons' process ids."""

    def __init__(self, root, nodes=NODES, hosts=False, unseen=None, min_job_age=600):
        """nodes: (name, feature) each; hosts: each node a host of its own;
        unseen: {node: folder} that node does not see (hosts only);
        min_job_age: seconds Slurm remembers a job that ended."""
        self.root, self.nodes, self.hosts = root, tuple(nodes), hosts
        self.unseen, self.min_job_age = dict(unseen or {}), min_job_age
        self.conf = os.path.join(root, "slurm.conf")
        self.socket = os.path.join(root, "munge", "socket")
        self.pids = {}
        self.network = {}
        self.env = dict(os.environ, SLURM_CONF=self.conf)
        if not hosts:
            # Nodes that share this host take their measuring locks in folders of their own.
            self.env["FORKBENCH_LOCK_DIR"] = os.path.join(root, "locks")

    @classmethod
    def read(cls, root):
        """The cluster that `start` left in root, or None when none runs there."""
        cluster = cls(root)
        try:
            with open(os.path.join(root, STATE), encoding="utf-8") as f:
                pids = json.load(f)
        except (OSError, ValueError):
            return None
        if not isinstance(pids, dict):
            return None
        cluster.pids = {k: v for k, v in pids.items() if isinstance(k, str) and isinstance(v, int)}
        try:
            with open(os.path.join(root, NETWORK), encoding="utf-8") as f:
                network = json.load(f)
            if isinstance(network, dict) and network:
                cluster.network, cluster.hosts = network, True
                cluster.env.pop("FORKBENCH_LOCK_DIR", None)  # each host has a /run/lock of its own
        except (OSError, ValueError):
            pass
        return cluster if any(_alive(p, n) for n, p in cluster.pids.items()) else None

    def start(self, progress=lambda line: None):
        """Writes the configuration, starts the daemons and waits for both nodes to be idle."""
        why = missing(self.hosts)
        if why:
            raise RunnerError(why)
        for sub in ("munge", "state", "log", "locks", *(f"spool/{n}" for n, _ in self.nodes)):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        os.chmod(os.path.join(self.root, "munge"), 0o700)
        key = os.path.join(self.root, "munge", "key")
        if not os.path.exists(key):
            with open(key, "wb") as f:
                f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        host = socket.gethostname()
        ctld, slurmd, *ports = _free_ports(2 + len(self.nodes))
        r = self.root
        try:
            addresses = make_network(self) if self.hosts else {}
        except BaseException:
            self.stop()
            raise
        ctld_address = self.network.get("address", "127.0.0.1")
        names = [n for n, _ in self.nodes]
        lines = [f"ClusterName=forkbench{os.getpid()}", f"SlurmctldHost={host}({ctld_address})", f"SlurmctldPort={ctld}",
                 f"SlurmdPort={slurmd}", "AuthType=auth/munge", f"AuthInfo=socket={self.socket}",
                 "CredType=cred/munge", "SlurmUser=root", "SlurmdUser=root", f"StateSaveLocation={r}/state",
                 f"SlurmdSpoolDir={r}/spool/%n", f"SlurmctldPidFile={r}/slurmctld.pid",
                 f"SlurmdPidFile={r}/slurmd-%n.pid", f"SlurmctldLogFile={r}/log/slurmctld.log",
                 f"SlurmdLogFile={r}/log/slurmd-%n.log", "ProctrackType=proctrack/linuxproc", "TaskPlugin=task/none",
                 "SelectType=select/linear", "SchedulerType=sched/backfill", "MpiDefault=none",
                 "ReturnToService=2", "JobRequeue=1", f"MinJobAge={self.min_job_age}", "KillWait=3",
                 "SchedulerParameters=bf_interval=1,sched_min_interval=0",
                 "AccountingStorageType=accounting_storage/none", "JobCompType=jobcomp/none",
                 "JobAcctGatherType=jobacct_gather/none", "SwitchType=switch/none", "PlugStackConfig=/dev/null",
                 # Hosts of their own share the one port, as a real cluster's nodes do.
                 *(f"NodeName={n} NodeHostname={n} NodeAddr={addresses[n]} CPUs=2 Feature={f} State=UNKNOWN"
                   if self.hosts else
                   f"NodeName={n} NodeHostname={host} NodeAddr=127.0.0.1 Port={port} CPUs=2 Feature={f} State=UNKNOWN"
                   for (n, f), port in zip(self.nodes, ports)),
                 f"PartitionName=debug Nodes={','.join(names)} Default=YES MaxTime=INFINITE State=UP"]
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        try:
            progress(f"forkbench: starting munged, slurmctld and a slurmd for each of the nodes {', '.join(names)}"
                     + (", each a host of its own" if self.hosts else ""))
            self._start("munged", ["munged", "--force", f"--key-file={key}", f"--socket={self.socket}",
                                   f"--pid-file={r}/munge/pid", f"--log-file={r}/log/munged.log",
                                   f"--seed-file={r}/munge/seed"], f"{r}/munge/pid")
            self._start("slurmctld", ["slurmctld", "-f", self.conf], f"{r}/slurmctld.pid")
            for node in names:
                self._start(f"slurmd-{node}", on_node(self, node, ["slurmd", "-f", self.conf, "-N", node]),
                            f"{r}/slurmd-{node}.pid")
            _wait(lambda: self.run("sinfo", "-h", "-o", "%t").stdout.split() == ["idle"], 60, "the nodes to be idle")
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self, name, argv, pid_file):
        try:
            if os.path.exists(pid_file):
                os.remove(pid_file)
            subprocess.run(argv, env=self.env, check=True, timeout=60, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except (OSError, subprocess.SubprocessError):
            raise RunnerError(f"the local cluster's {name} did not start; its log is in {self.root}/log") from None

        def written():
            try:
                with open(pid_file, encoding="ascii") as f:
                    return f.read().strip().isdigit()
            except OSError:
                return False
        _wait(written, 30, f"{name}'s pid file")
        with open(pid_file, encoding="ascii") as f:
            self.pids[name] = int(f.read().strip())
        with open(os.path.join(self.root, STATE), "w", encoding="utf-8") as f:
            json.dump(self.pids, f)

    def run(self, *argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def node_states(self):
        """Each node's name and its state as sinfo writes it, in turn: [n1, idle, n2, alloc]."""
        return self.run("sinfo", "-h", "-N", "-o", "%N %t").stdout.split()

    def stop(self):
        """Every job cancelled and gone, then each daemon by its pid, the node
        daemons first, munge last; then its folder."""
        if "slurmctld" in self.pids and _alive(self.pids["slurmctld"], "slurmctld"):
            try:
                self.run("scancel", "--full", "--user=root")
                _wait(lambda: not self.run("squeue", "-h").stdout.strip(), 60, "the jobs to end")
            except (RunnerError, OSError, subprocess.SubprocessError):
                pass
        for name in [n for n in self.pids if n.startswith("slurmd")] + ["slurmctld", "munged"]:
            pid = self.pids.pop(name, None)
            if pid is None or not _alive(pid, name):
                continue
            try:
                os.kill(pid, signal.SIGTERM)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and _alive(pid, name):
                    time.sleep(0.1)
                if _alive(pid, name):
                    os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        remove_network(self)
        shutil.rmtree(self.root, ignore_errors=True)


def environment():
    """The environment Slurm's commands get: this one, or, where it names no
    Slurm configuration and a local cluster runs, that cluster's (its nodes
    share this machine, so each takes its measuring lock in a folder of its
    own). (environment, the local cluster or None)."""
    if os.environ.get("SLURM_CONF"):
        return dict(os.environ), None
    cluster = LocalCluster.read(default_root())
    return (cluster.env, cluster) if cluster else (dict(os.environ), None)
