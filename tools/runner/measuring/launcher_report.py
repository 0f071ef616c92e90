"""The launcher's report: one line of fields on a descriptor of its own,
read back with nothing more allowed, since the program can reach it too."""


# The launcher's report is one line of about 150 bytes.
MAX_REPORT = 1024
REPORT_FIELDS = ("status", "user_us", "system_us", "max_rss_kib", "voluntary", "involuntary", "aslr", "left",
                  "contained")
# A report from a launcher built before the runner was changed.
OLD_LAUNCHER = "old"


def parse_report(data):
    """(the program's exit status, processes it left behind, the figures it
    reports as an Outcome's fields), or None unless data is exactly the one
    line the launcher writes: the program can reach the report's
    descriptor, so anything more came from the run."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        return None
    if not text.endswith("\n") or text.count("\n") != 1:
        return None
    items = [item.split("=", 1) for item in text.split()]
    if any(len(item) != 2 for item in items) or tuple(k for k, _ in items) != REPORT_FIELDS:
        return OLD_LAUNCHER if tuple(k for k, _ in items) == REPORT_FIELDS[:-1] else None
    fields = dict(items)
    try:
        numbers = {k: int(fields[k]) for k in REPORT_FIELDS if k not in ("aslr", "contained")}
    except ValueError:
        return None
    if fields["aslr"] not in ("on", "off") or fields["contained"] not in ("namespace", "subreaper") \
            or any(v < 0 for k, v in numbers.items() if k != "status"):
        return None
    # The program's exit status and the processes it left, and the run's figures by the Outcome's own names.
    return numbers["status"], numbers["left"], {
        "user_seconds": numbers["user_us"] / 1e6, "system_seconds": numbers["system_us"] / 1e6,
        "max_rss_kib": numbers["max_rss_kib"], "voluntary_switches": numbers["voluntary"],
        "involuntary_switches": numbers["involuntary"], "fixed_layout": fields["aslr"] == "off",
        "contained": fields["contained"]}
