"""The programs: the builds, the lock kinds, the manifest and the selection."""
