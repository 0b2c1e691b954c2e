"""Runs the module's benchmarks (bench/bench_*.py) and prints the ratios against the Python references.

The C++ drivers (bench/meson.build) are run by `make bench` through `meson test --benchmark`.
"""
import pathlib
import runpy
import sys

HERE = pathlib.Path(__file__).resolve().parent


def main():
    # Every row as it is measured, also when the output goes into a pipe.
    sys.stdout.reconfigure(line_buffering=True)
    for script in sorted(HERE.glob("bench_*.py")):
        print(f"\n### {script.stem[len('bench_'):]}")
        runpy.run_path(str(script), run_name="__main__")

if __name__ == "__main__":
    main()
