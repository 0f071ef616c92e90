"""The fleet's jobs handed to Slurm, a job a node, each recorded as it is
taken, then when Slurm took it."""

from .. import RunnerError, plain
from ..files.writing import place, write_text
from .record import SCRIPT, SUBMIT_TIME, write_record
from .slurm import batch_script, jobs_fields, submit_job


def submit_nodes(folder, record, nodes, what):
    """A job of the fleet's script, made anew from its record, for each node,
    recorded as it is taken, then when Slurm took each: where Slurm refuses
    one, those before it stand, and the line says so. The script is kept in
    the folder to be read; what is submitted is the text made here."""
    script = batch_script(folder, record)
    try:
        place(folder, SCRIPT, lambda path: write_text(path, script), mode=0o755)
    except OSError as e:
        raise RunnerError(f"cannot write the fleet's script into {folder}: {plain(e)}") from None
    taken = []
    try:
        for i, node in enumerate(nodes):
            try:
                job = submit_job(script, node, what)
            except RunnerError as e:
                raise RunnerError(f"{e}" + (f" (submitted: {', '.join(nodes[:i])}; './forkbench fleet resubmit "
                                            f"{folder}' submits the rest)" if i else "")) from None
            taken.append(job)
            record["jobs"].append(job)
            record["node_jobs"].setdefault(node, []).append(job)
            write_record(folder, record)
    finally:
        _note_submit_times(folder, record, taken)


def _note_submit_times(folder, record, jobs):
    """Records when Slurm took each of these jobs, where it says: a job of
    the same id and another time is not the fleet's."""
    if not jobs:
        return
    try:
        fields = jobs_fields(jobs)
    except RunnerError:
        return
    for job in jobs:
        when = (fields.get(job) or {}).get("SubmitTime", "")
        if SUBMIT_TIME.match(when):
            record["submit_times"][job] = when
    write_record(folder, record)
