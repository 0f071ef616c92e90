"""The tests of the runner's reporting/ (tools/runner/reporting/), a module a subject."""
