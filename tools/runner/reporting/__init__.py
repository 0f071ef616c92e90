"""The answer: what each command computed as one view (views/), and each
format of it (the terminal's text, Markdown, the JSON and CSV records, the
pages, the charts), with each command's list of files and their writer."""
