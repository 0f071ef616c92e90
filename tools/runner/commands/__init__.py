"""The commands, a module each; the Windows import beside compare."""
