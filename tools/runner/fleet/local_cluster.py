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
import shlex
import os
import shutil
import signal
import socket
import subprocess
import time

from .. import RunnerError
from ..measuring.processes import process_stat
from ..programs.builds import REPO
from ..terminal import say, visible

NODES = (("n1", "fast"), ("n2", "slow"))  # (name, Slurm feature)
DAEMONS = ("munged", "slurmctld", "slurmd", "sbatch", "scontrol", "squeue", "scancel", "sinfo")
HOST_TOOLS = ("ip", "unshare", "nsenter")
STATE = "cluster.json"
NETWORK = "network.json"  # the bridge and the nodes' namespaces of a cluster of hosts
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


def _ip(*argv, check=True):
    """What `ip argv` printed; where check, a failure raises."""
    return subprocess.run(["ip", *argv], check=check, timeout=30, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True).stdout


def _free_subnet():
    """A 10.231.X.0/24 that no interface of this host is on."""
    taken = _ip("-o", "-4", "addr")
    for x in range(1, 255):
        if f" 10.231.{x}." not in taken:
            return f"10.231.{x}"
    raise RunnerError("the local cluster finds no free 10.231.X.0/24 for its hosts")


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
            addresses = self._make_network() if self.hosts else {}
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
                self._start(f"slurmd-{node}", self._on_node(node, ["slurmd", "-f", self.conf, "-N", node]),
                            f"{r}/slurmd-{node}.pid")
            _wait(lambda: self.run("sinfo", "-h", "-o", "%t").stdout.split() == ["idle"], 60, "the nodes to be idle")
        except BaseException:
            self.stop()
            raise
        return self

    def _make_network(self):
        """A bridge with the controller's address, and for each node a network
        namespace joined to it; noted first, so that stop undoes what was made."""
        tag = f"{os.getpid() % 100000:05d}"
        subnet = _free_subnet()
        self.network = {"bridge": f"fbb{tag}", "address": f"{subnet}.1", "namespaces": {}}
        self._note_network()
        _ip("link", "add", self.network["bridge"], "type", "bridge")
        _ip("addr", "add", f"{subnet}.1/24", "dev", self.network["bridge"])
        _ip("link", "set", self.network["bridge"], "up")
        addresses = {}
        for i, (node, _) in enumerate(self.nodes):
            ns, outside, inside = f"fb{tag}-{node}", f"fv{tag}{i}", f"fp{tag}{i}"
            self.network["namespaces"][node] = ns
            self._note_network()
            _ip("netns", "add", ns)
            _ip("link", "add", outside, "type", "veth", "peer", "name", inside)
            _ip("link", "set", inside, "netns", ns)
            _ip("link", "set", outside, "master", self.network["bridge"], "up")
            addresses[node] = f"{subnet}.{10 + i}"
            _ip("-n", ns, "addr", "add", f"{addresses[node]}/24", "dev", inside)
            _ip("-n", ns, "link", "set", inside, "up")
            _ip("-n", ns, "link", "set", "lo", "up")
        return addresses

    def _note_network(self):
        with open(os.path.join(self.root, NETWORK), "w", encoding="utf-8") as f:
            json.dump(self.network, f)

    def _on_node(self, node, argv):
        """argv as the node runs it: on a host of its own, in its namespaces,
        with its host name, its own /run/lock, and the folders it must not see
        hidden under an empty one."""
        if not self.hosts:
            return argv
        hide = [f"mount -t tmpfs -o mode=0755 forkbench-unseen {shlex.quote(self.unseen[node])}"] \
            if node in self.unseen else []
        script = " && ".join([f"hostname {node}", "mkdir -p /run/lock",
                              "mount -t tmpfs -o mode=1777 forkbench-lock /run/lock", *hide,
                              "exec " + " ".join(shlex.quote(a) for a in argv)])
        # nsenter, not `ip netns exec`, which mounts a /sys of its own without the cgroups slurmd needs.
        return ["nsenter", f"--net=/run/netns/{self.network['namespaces'][node]}", "--", "unshare", "--uts",
                "--mount", "--propagation", "private", "--", "sh", "-c", script]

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
        self._remove_network()
        shutil.rmtree(self.root, ignore_errors=True)

    def _remove_network(self):
        """Each node's namespace, with any process still in it, then the bridge."""
        for ns in (self.network.get("namespaces") or {}).values():
            if not isinstance(ns, str) or not ns.startswith("fb"):
                continue
            for pid in _ip("netns", "pids", ns, check=False).split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ValueError, ProcessLookupError):
                    pass
            _ip("netns", "del", ns, check=False)
        bridge = self.network.get("bridge")
        if isinstance(bridge, str) and bridge.startswith("fbb"):
            _ip("link", "del", bridge, check=False)
        self.network = {}


def environment():
    """The environment Slurm's commands get: this one, or, where it names no
    Slurm configuration and a local cluster runs, that cluster's (its nodes
    share this machine, so each takes its measuring lock in a folder of its
    own). (environment, the local cluster or None)."""
    if os.environ.get("SLURM_CONF"):
        return dict(os.environ), None
    cluster = LocalCluster.read(default_root())
    return (cluster.env, cluster) if cluster else (dict(os.environ), None)


MAX_HOSTS = 8


def host_nodes(count):
    """count nodes, each a host of its own: the first half of the feature
    fast, the rest slow, as two kinds of node."""
    return tuple((f"n{i}", "fast" if i <= (count + 1) // 2 else "slow") for i in range(1, count + 1))


def local(argv, context):
    """fleet local start [--hosts N] | stop | status: the cluster on this machine."""
    hosts = None
    if argv[:1] == ["start"] and len(argv) == 3 and argv[1] == "--hosts":
        hosts = argv[2]
        if not hosts.isdigit() or not 2 <= int(hosts) <= MAX_HOSTS:
            raise RunnerError(f"fleet local start --hosts takes 2 to {MAX_HOSTS} nodes, not {visible(hosts)!r}")
        argv = argv[:1]
    if len(argv) != 1 or argv[0] not in ("start", "stop", "status"):
        raise RunnerError("fleet local takes start (or start --hosts N), stop or status")
    root = default_root()
    running = LocalCluster.read(root)
    if argv[0] == "start":
        if running:
            say(context.out, f"fleet local: the local cluster runs already ({root})")
            return 0
        cluster = LocalCluster(root, host_nodes(int(hosts)), hosts=True) if hosts else LocalCluster(root)
        cluster.start(context.progress)
        names = [n for n, _ in cluster.nodes]
        kinds = ", ".join(f"{n} {f}" for n, f in cluster.nodes)
        say(context.out, f"fleet local: a Slurm of {len(names)} nodes ({kinds}) runs on this machine"
                         + (", each node a host of its own (its own network namespace, host name and /run/lock)"
                            if hosts else "") + f" ({root}); "
                         f"'./forkbench fleet submit --nodes {len(names)} ...' submits to it while SLURM_CONF names "
                         "no other; stop it with './forkbench fleet local stop'")
        return 0
    if argv[0] == "stop":
        if not running:
            say(context.out, "fleet local: no local cluster runs")
            return 0
        running.stop()
        say(context.out, "fleet local: the local cluster is stopped, every daemon ended and its folder removed")
        return 0
    state = running.run("sinfo", "-h", "-N", "-o", "%N %t").stdout.split() if running else []
    say(context.out, f"fleet local: running ({root}): " + " ".join(
        f"{n} {s}" for n, s in zip(state[::2], state[1::2])) if running else "fleet local: no local cluster runs")
    return 0
