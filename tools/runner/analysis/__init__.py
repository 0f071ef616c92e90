"""What the runs say: medians and their intervals, effects, settling,
fairness, and effects pooled across setups."""
