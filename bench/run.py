"""Runs every benchmark under bench/ and prints the ratios against the Python references."""
import pathlib
import runpy
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def main():
    for script in sorted(HERE.glob("bench_*.py")):
        print(f"\n### {script.stem[len('bench_'):]}")
        sys.stdout.flush()
        runpy.run_path(str(script), run_name="__main__")
    # The regex engine is not reachable from Python on its own: its driver is a C++ program.
    print("\n### regex")
    sys.stdout.flush()
    subprocess.run([sys.executable, str(HERE / "regex" / "bench_re.py")], check=True)
    print("\n### regex against RE2 and PCRE2-JIT")
    sys.stdout.flush()
    subprocess.run([sys.executable, str(HERE / "regex" / "bench_peers.py")], check=True)


if __name__ == "__main__":
    main()
