"""The tests of the runner's measuring/ (tools/runner/measuring/), a module a subject."""
