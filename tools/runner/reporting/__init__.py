"""The answer: the warnings and advice, the text and Markdown report, the
files, the charts and the pages."""
