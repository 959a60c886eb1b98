"""A stand-in for VUnit, the Python test framework for VHDL, as far as the
server drives it: projects made from command-line arguments, libraries and
source files, test discovery from VHDL testbenches, compile order, compile and
run commands reported through the server's collectors, and run results.

Standard library only; it never writes to standard output.
"""

from vunit.ui import VUnit

__all__ = ["VUnit"]
