import sys

from .builds import CMake
from .cli import main

sys.exit(main(sys.argv[1:], builder=CMake()))
