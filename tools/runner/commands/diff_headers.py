"""What two comparisons' headers differ in that can explain a change: the
code and its build, the processors, and the machine itself and its
conditions, each of which can move every time."""

# Header fields that can explain a change, with how to name them.
HEADER_CHECKS = (
    ("git_commit", "commit"), ("compiler", "compiler"), ("flags", "flags"), ("boost", "Boost"),
    ("cpus", "--cpus"), ("allowed_processors", "processors the comparison could use"),
    ("logical_processors", "logical processors"), ("cpu_model", "CPU"),
    ("kernel", "kernel"), ("arch", "build"), ("layout", "layout"), ("warmup", "warm-up runs"), ("output", "standard output"),
)
BUSY_DIFFERENCE = 0.10
# The machine's own fields: a difference in any of them can move every time.
MACHINE_CHECKS = (("machine", "machine"), ("cpu_model", "CPU"), ("kernel", "kernel"),
                  ("logical_processors", "logical processors"),
                  ("allowed_processors", "processors the comparison could use"),
                  ("measured_on", "platform (measured on)"))
SHARE_DIFFERENCES = (("steal_share", "steal", 0.03), ("other_work_share", "other work during the runs", 0.05),
                     ("busy_before", "other work before the first run", BUSY_DIFFERENCE))
MHZ_DIFFERENCE = 0.05


def _known(value):
    """A header's value as its header shows it: one that was not found is not known."""
    return "not known" if value in ("", "unknown") else value


def differences(old, new):
    """(notes, the machine's share of them: notes on the machine and its
    conditions, and how the conditions moved)."""
    notes, machine, moved = [], [], []
    for key, label in HEADER_CHECKS + tuple(c for c in MACHINE_CHECKS if c not in HEADER_CHECKS):
        a, b = old.get(key), new.get(key)
        if a is not None and b is not None and a != b:
            notes.append(f"{label} differs: {_known(a)} -> {_known(b)}")
            if (key, label) in MACHINE_CHECKS:
                machine.append(label)
    ma, mb = old.get("cpu_mhz"), new.get("cpu_mhz")
    if isinstance(ma, (int, float)) and isinstance(mb, (int, float)) and ma > 0 and abs(mb / ma - 1) > MHZ_DIFFERENCE:
        notes.append(f"processor frequency differs: {ma} MHz -> {mb} MHz")
        machine.append("processor frequency")
    for key, label, limit in SHARE_DIFFERENCES:
        a, b = old.get(key), new.get(key)
        if isinstance(a, (int, float)) and isinstance(b, (int, float)) and abs(a - b) >= limit:
            notes.append(f"{label} differs: {100 * a:.0f}% -> {100 * b:.0f}% of the processors' time")
            machine.append(label)
            moved.append(f"{label} {'up' if b > a else 'down'} ({100 * a:.0f}% -> {100 * b:.0f}%)")
    return notes, (machine, moved)
