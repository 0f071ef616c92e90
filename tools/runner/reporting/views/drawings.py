"""The charts of a result, drawn once for its PNG and its page alike."""


class Drawings:
    """The charts of one result, each drawn the first time it is asked for
    and kept until the result's files are written; then closed together."""

    def __init__(self):
        self._drawn = {}

    def of(self, name, draw):
        if name not in self._drawn:
            self._drawn[name] = draw()
        return self._drawn[name]

    def close(self):
        if self._drawn:
            from ..chart import close  # matplotlib, loaded only where something was drawn
            for fig in self._drawn.values():
                close(fig)
            self._drawn.clear()
