"""Comparisons of known truth, for the runner's tests and the benchmarks in
bench/ alike: the model that draws the programs' times (model.py) and what a
fake program prints and a fake build's manifest begins with (programs.py).
They stand on the runner (its effects and settling judge what they draw);
the runner never imports them."""
