"""fleet local: a Slurm cluster on this machine, started, stopped or
told, to try a fleet without a cluster."""

from .. import RunnerError
from ..terminal import say, visible
from .slurm.local_cluster import LocalCluster, default_root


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
    state = running.node_states() if running else []
    say(context.out, f"fleet local: running ({root}): " + " ".join(
        f"{n} {s}" for n, s in zip(state[::2], state[1::2])) if running else "fleet local: no local cluster runs")
    return 0
