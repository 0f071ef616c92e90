# The fleet's tests: a module a behaviour. Those that start a Slurm cluster
# of their own (cluster.py) run one at a time (tests/CMakeLists.txt); the
# rest stand Slurm's commands in with scripts (stand_in.py).
