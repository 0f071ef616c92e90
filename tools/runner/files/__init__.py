"""Files and folders that someone else may have made or touched, and the
runner's own files written among them: the folders this process holds and
pins (folders.py), what it reads there (reading.py) and how it writes there
(writing.py)."""
