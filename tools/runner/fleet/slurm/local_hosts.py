"""The nodes of a local cluster each a host of its own: a bridge with the
controller's address, a network namespace a node joined to it, and each
node's daemon started in it with its own host name and mounts."""

import json
import os
import shlex
import signal
import subprocess

from ... import RunnerError


HOST_TOOLS = ("ip", "unshare", "nsenter")
NETWORK = "network.json"  # the bridge and the nodes' namespaces of a cluster of hosts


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


def make_network(cluster):
    """A bridge with the controller's address, and for each node a network
    namespace joined to it; noted first, so that stop undoes what was made."""
    tag = f"{os.getpid() % 100000:05d}"
    subnet = _free_subnet()
    cluster.network = {"bridge": f"fbb{tag}", "address": f"{subnet}.1", "namespaces": {}}
    _note_network(cluster)
    _ip("link", "add", cluster.network["bridge"], "type", "bridge")
    _ip("addr", "add", f"{subnet}.1/24", "dev", cluster.network["bridge"])
    _ip("link", "set", cluster.network["bridge"], "up")
    addresses = {}
    for i, (node, _) in enumerate(cluster.nodes):
        ns, outside, inside = f"fb{tag}-{node}", f"fv{tag}{i}", f"fp{tag}{i}"
        cluster.network["namespaces"][node] = ns
        _note_network(cluster)
        _ip("netns", "add", ns)
        _ip("link", "add", outside, "type", "veth", "peer", "name", inside)
        _ip("link", "set", inside, "netns", ns)
        _ip("link", "set", outside, "master", cluster.network["bridge"], "up")
        addresses[node] = f"{subnet}.{10 + i}"
        _ip("-n", ns, "addr", "add", f"{addresses[node]}/24", "dev", inside)
        _ip("-n", ns, "link", "set", inside, "up")
        _ip("-n", ns, "link", "set", "lo", "up")
    return addresses


def _note_network(cluster):
    with open(os.path.join(cluster.root, NETWORK), "w", encoding="utf-8") as f:
        json.dump(cluster.network, f)


def on_node(cluster, node, argv):
    """argv as the node runs it: on a host of its own, in its namespaces,
    with its host name, its own /run/lock, and the folders it must not see
    hidden under an empty one."""
    if not cluster.hosts:
        return argv
    hide = [f"mount -t tmpfs -o mode=0755 forkbench-unseen {shlex.quote(cluster.unseen[node])}"] \
        if node in cluster.unseen else []
    script = " && ".join([f"hostname {node}", "mkdir -p /run/lock",
                          "mount -t tmpfs -o mode=1777 forkbench-lock /run/lock", *hide,
                          "exec " + " ".join(shlex.quote(a) for a in argv)])
    # nsenter, not `ip netns exec`, which mounts a /sys of its own without the cgroups slurmd needs.
    return ["nsenter", f"--net=/run/netns/{cluster.network['namespaces'][node]}", "--", "unshare", "--uts",
            "--mount", "--propagation", "private", "--", "sh", "-c", script]


def remove_network(cluster):
    """Each node's namespace, with any process still in it, then the bridge."""
    for ns in (cluster.network.get("namespaces") or {}).values():
        if not isinstance(ns, str) or not ns.startswith("fb"):
            continue
        for pid in _ip("netns", "pids", ns, check=False).split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ValueError, ProcessLookupError):
                pass
        _ip("netns", "del", ns, check=False)
    bridge = cluster.network.get("bridge")
    if isinstance(bridge, str) and bridge.startswith("fbb"):
        _ip("link", "del", bridge, check=False)
    cluster.network = {}
