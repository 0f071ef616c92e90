"""The tests of the runner's commands/ (tools/runner/commands/), a module a subject."""
