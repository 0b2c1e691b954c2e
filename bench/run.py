"""Runs every benchmark under bench/ and prints the ratios against the Python references."""
import pathlib
import runpy
import sys

HERE = pathlib.Path(__file__).resolve().parent


def main():
    scripts = sorted(p for p in HERE.glob("bench_*.py"))
    if not scripts:
        print("no benchmarks yet")
    for script in scripts:
        print(f"\n### {script.stem[len('bench_'):]}")
        sys.stdout.flush()
        runpy.run_path(str(script), run_name="__main__")


if __name__ == "__main__":
    main()
