import sys

from .cli import main
from .programs.builds import CMake

sys.exit(main(sys.argv[1:], builder=CMake()))
