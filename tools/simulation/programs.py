"""What a fake program of the philosophers prints before its time, and the
head of a build's manifest that lists fakes: the tests' fakes and bench/'s
programs of known truth are written from them."""

# The lines of a run: each philosopher's start and end ({count} of them).
LINES = """
n = {count}
for i in range(1, n + 1):
    print("Thread", i, "starting")
for i in range(1, n + 1):
    print("Thread", i, "ending")
"""

MANIFEST_HEAD = ("name\tlock_kind\tyield_between_attempts\tphilosopher_count\tchopstick_padding\tmeal_count"
                 "\tlock_role\tlock_label\tstart_and_exit_seconds")
