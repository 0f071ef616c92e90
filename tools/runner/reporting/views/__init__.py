"""What each command computed, as every format of its outputs reads it: a
comparison, a scale run, a diff and an across, each made once."""
