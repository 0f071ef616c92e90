"""./forkbench fleet: a comparison on each of several nodes of a Slurm
cluster, each node to itself while it measures, brought together by across.

Slurm places and runs it all, a job a node: each node's job (--exclusive,
so no other job shares the node) starts when its node is free, ends when
its comparison does, and is requeued alone. The nodes are picked at submit,
distinct, the free ones first, and each job is held to its own. Its batch
script, written into the fleet's folder first and kept, builds the programs
for the node's processor in a build folder of its own, measures them into
DIR/<node>, and notes how it ended in DIR/nodes/<node>.json; the last node
to end makes across of the comparisons that finished, pooling the nodes of
one kind. A requeued or preempted job (Slurm sends SIGTERM, then SIGKILL)
starts its script again, and the node goes on from its journal.

The folder must lie on a filesystem the nodes share, as a cluster's home or
project filesystem is: the nodes write there, and the submitter reads it.

submit checks a fleet, picks its nodes (picking) and hands its jobs to
Slurm (submitting); node is each node's step, building where build_folder
says; status reads a fleet; actions cancels or resubmits it; across makes
its report; local runs a Slurm on this machine; record is the fleet's
folder and its fleet.json; everything said to Slurm, or read from it, is
in slurm/."""

from .across import fleet_across
from .actions import cancel, resubmit
from .local import local
from .node import node
from .status import status
from .submit import submit


ACTION_RUNS = {"submit": submit, "status": status, "cancel": cancel, "resubmit": resubmit, "across": fleet_across,
               "node": node, "local": local}


def run(args, context):
    """./forkbench fleet ACTION ...: submit, status, cancel, resubmit, across."""
    return ACTION_RUNS[args.action](list(args.rest), context)
