"""Everything of the fleet that speaks to Slurm: its commands and what they
answer (commands), the nodes it offers and those picked (nodes), a fleet's
jobs and their states (jobs), the batch script and its sbatch options
(script), its time limits (times), what a job's step learns from the job
(inside), and a cluster on this machine (local_cluster, local_hosts). The
rest of the fleet asks through the names below, in its own words."""

from .commands import cancel_job, check_job, cluster_name, hostnames, jobs_fields, node_features, submit_job
from .inside import in_a_job, processors_given, restarts, this_job
from .jobs import Jobs, cancelled_mark
from .local_cluster import environment as local_environment
from .nodes import NODE_LIST, choose_nodes, constraint_features, excluded
from .script import (UNSCRIPTABLE, WARNING, batch_script, before_commands, check_slurm_name, is_the_warning,
                     job_options, site_options, warning)
from .times import h_mm_ss, slurm_time
