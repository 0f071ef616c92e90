"""Making the runs: the hold on the machine and the result folder, the loop
of passes, one run through the launcher, its checks, and the journal."""
