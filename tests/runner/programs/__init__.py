"""The tests of the runner's programs/ (tools/runner/programs/), a module a subject."""
