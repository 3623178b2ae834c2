import sys

from . import program, signals

sys.exit(program(signals.hold()))
