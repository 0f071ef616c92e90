"""The tests of the runner's analysis/ (tools/runner/analysis/), a module a subject."""
