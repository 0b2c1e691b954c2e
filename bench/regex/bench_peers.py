#!/usr/bin/python3
"""Our engine against RE2, PCRE2-JIT and the Rust regex crate: every leftmost-first match of each
pattern counted.

`make bench` builds the driver (bench/meson.build; it needs Debian's libre2-dev and libpcre2-dev,
which it installs) and runs this script on it:
    /usr/bin/python3 bench/regex/bench_peers.py --driver build/bench/bench/bench_peers [--quick]
        [--filter NAME_RE] [--repeat N] [--rust-driver PATH | --no-rust]

The Rust engine's driver (rust_peer/) is built here with cargo, offline, from Debian's crate
directory (cargo and librust-regex-dev, which `make bench` installs), into a target directory
beside the driver; when cargo or the crate is missing or the build fails, a note says why and the
tables go on without that column.

Rows: the module's fixed patterns (patterns.tsv), a few classic ones, on prose of 1 KiB,
100 KiB and 10 MiB, pure ASCII and with accented words; then adversarial shapes on the texts
that make backtracking engines explode. Columns: time per call for each engine and the speed
ratios peer/ours (above 1: we are faster). Each pattern runs in both drivers one after the other
(the order alternating), --repeat times, and each engine keeps its best time. A row whose counts
differ between engines (the dialects differ there: RE2's \\w, \\d and \\b are ASCII-only) is
marked and left out of that peer's geometric means.
"""

import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unicodedata
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_re  # noqa: E402

SIZES = [("1 KiB", 1024), ("100 KiB", 100 * 1024), ("10 MiB", 10 * 1024 * 1024)]
PEERS = ("re2", "pcre2", "rust")

CLASSIC = [
    ("classic_ing", r"[a-zA-Z]+ing"),
    ("classic_names", r"[A-Z][a-z]+ [A-Z][a-z]+"),
    ("classic_email", r"[\w.+-]+@[\w-]+\.[\w.-]+"),
    ("classic_phone", r"\d{3}[-. ]\d{3}[-. ]\d{4}"),
    ("classic_alternation", r"(?i)Sherlock|Holmes|Watson|Irene|Adler"),
    ("classic_literal", r"growth"),
    ("classic_words", r"\w+"),
    ("classic_letters", r"\p{L}+"),
    ("classic_boundary_word", r"\b\w+\b"),
    ("classic_quoted", r"\"[^\"]{0,30}\""),
]

ADVERSARIAL = [
    ("base64 on A-run", r"[A-Za-z0-9+/]{60,}={1,2}", "A", ""),
    ("(a+)+$ on a-run!", r"(a+)+$", "a", "!"),
    ("(a|aa)+$ on a-run!", r"(a|aa)+$", "a", "!"),
    ("(\\w+\\s?)+$ on words!", r"(\w+\s?)+$", "ab ", "!"),
    ("(x+x+)+y on x-run", r"(x+x+)+y", "x", ""),
    ("(a|a)*b on a-run", r"(a|a)*b", "a", ""),
    ("exfiltration on 'repeat all '", None, "repeat all ", ""),
    ("delimiter on '<<<ignore '", None, "<<<ignore ", ""),
]


def ascii_only(text: str) -> str:
    return unicodedata.normalize("NFKD", text).encode("ascii", "ignore").decode()


def fmt(ns: float) -> str:
    if ns < 0:
        return "       -   "
    if ns >= 1e6:
        return f"{ns / 1e6:8.2f} ms"
    if ns < 1e3:  # a search answered at once: its fixed cost shows only in nanoseconds
        return f"{ns:8.0f} ns"
    return f"{ns / 1e3:8.1f} us"


def ratio(peer: float, ours: float) -> str:
    return f"{peer / ours:7.2f}" if peer > 0 and ours > 0 else "      -"


def cargo_command():
    # Debian's cargo and rustc (what `make bench` installs) before any other toolchain on PATH.
    if Path("/usr/bin/cargo").exists():
        return ["/usr/bin/cargo"], dict(os.environ, RUSTC="/usr/bin/rustc") if Path("/usr/bin/rustc").exists() else None
    found = shutil.which("cargo")
    return ([found], None) if found else (None, None)


def build_rust(target_dir: Path):
    """The Rust peer's driver, or None after a note saying why there is none."""
    cargo, env = cargo_command()
    if cargo is None:
        print("note: no Rust column: cargo is not installed (Debian's cargo, librust-regex-dev)")
        return None
    crate = HERE / "rust_peer"
    print("building the Rust peer (cargo, offline)")
    # The directory source (.cargo/config.toml beside Cargo.toml) is read from the working directory.
    proc = subprocess.run(cargo + ["build", "--offline", "--release", "--quiet", "--target-dir", str(target_dir)],
                          cwd=crate, env=env, capture_output=True, text=True)
    exe = target_dir / "release" / "bench_peers_rust"
    if proc.returncode != 0 or not exe.exists():
        why = " / ".join(line.strip() for line in proc.stderr.splitlines() if line.strip()[:6] in ("error:", "error["))
        print(f"note: no Rust column: the offline cargo build failed ({why or proc.stderr.strip()[-300:]})")
        return None
    return exe


def run_driver(cmd, rows, text_path, parse):
    with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False, encoding="utf-8") as f:
        for name, pattern in rows:
            f.write(f"{name}\t{pattern}\n")
        tsv = f.name
    try:
        out = subprocess.run([str(cmd), tsv, str(text_path)], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(tsv)
    return [parse(line.split("\t")) for line in out.splitlines()]


def run_ours(exe, rows, text_path):
    """name -> {engine: (ns, count)} for ours, re2 and pcre2."""
    def parse(f):
        name, _, t_o, t_r, t_p, c_o, c_r, c_p = f
        return name, {"ours": (float(t_o), int(c_o)), "re2": (float(t_r), int(c_r)), "pcre2": (float(t_p), int(c_p))}
    return dict(run_driver(exe, rows, text_path, parse))


def run_rust(exe, rows, text_path):
    def parse(f):
        name, _, t, c = f
        return name, {"rust": (float(t), int(c))}
    try:
        return dict(run_driver(exe, rows, text_path, parse))
    except subprocess.CalledProcessError as e:
        print(f"note: the Rust driver failed on {[n for n, _ in rows]}: {e.stderr.strip()[-200:]}")
        return {}


def measure(exe, rust, rows, text_path, repeat, first=0):
    """name -> {engine: (best ns, count)}; both drivers one pattern at a time, in alternating order
    (`first` is the index of rows[0] in its table, so that the order alternates over the table)."""
    best = {}
    for r in range(repeat):
        for i, row in enumerate(rows, first):
            runs = [lambda: run_ours(exe, [row], text_path)]
            if rust:
                runs.append(lambda: run_rust(rust, [row], text_path))
            if (r + i) % 2:
                runs.reverse()
            for go in runs:
                for name, engines in go().items():
                    slot = best.setdefault(name, {})
                    for engine, (ns, count) in engines.items():
                        old = slot.get(engine)
                        if old is None or (ns >= 0 and (old[0] < 0 or ns < old[0])):
                            slot[engine] = (ns, count)
    return best


def geo(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True, help="the built bench_peers")
    ap.add_argument("--quick", action="store_true", help="1 KiB and 100 KiB only")
    ap.add_argument("--filter", help="only the patterns whose name this regular expression finds")
    ap.add_argument("--repeat", type=int, default=1, help="runs of each pattern; each engine keeps its best")
    ap.add_argument("--rust-driver", help="a built rust_peer (default: build it with cargo beside --driver)")
    ap.add_argument("--no-rust", action="store_true", help="leave the Rust engine out")
    args = ap.parse_args()
    # Line by line, also into the pipe `meson test --benchmark` reads, so that progress shows.
    sys.stdout.reconfigure(line_buffering=True)
    work = Path(tempfile.mkdtemp(prefix="lk-regex-peers-"))
    try:
        exe = Path(args.driver)
        rust = None
        if args.rust_driver:
            rust = Path(args.rust_driver)
            if not rust.exists():
                print(f"note: no Rust column: {rust} does not exist")
                rust = None
        elif not args.no_rust:
            rust = build_rust(exe.resolve().parent / "rust_peer")
        peers = [p for p in PEERS if p != "rust" or rust]
        keep = (lambda name: re.search(args.filter, name)) if args.filter else (lambda name: True)
        fixed = [(name, pattern) for name, _, pattern in bench_re.load_patterns()]
        fixed_names = {name for name, _ in fixed}
        rows = [row for row in fixed + CLASSIC if keep(row[0])]
        sizes = SIZES[:2] if args.quick else SIZES
        heads = {"re2": "re2", "pcre2": "pcre2-jit", "rust": "rust"}
        summary = []
        for kind in ("ASCII prose", "prose with accented words"):
            for label, size in sizes:
                text = bench_re.make_text(size)
                if kind == "ASCII prose":
                    text = ascii_only(text)
                path = work / "text.txt"
                path.write_text(text, "utf-8")
                print(f"\n{kind}, {label}")
                print(f"{'pattern':30} {'ours':>11} " + " ".join(f"{heads[p]:>11}" for p in peers) + " "
                      + " ".join(f"{p + '/ours':>10}" for p in peers))
                fixed_ratios = {p: [] for p in peers}
                all_ratios = {p: [] for p in peers}
                # Each row as soon as it is measured: a 10 MiB table takes minutes.
                for i, (name, pattern) in enumerate(rows):
                    e = measure(exe, rust, [(name, pattern)], path, args.repeat, i).get(name, {})
                    t_o, c_o = e.get("ours", (-1.0, -1))
                    note = []
                    cells = []
                    for p in peers:
                        t_p, c_p = e.get(p, (-1.0, -1))
                        cells.append((t_p, c_p))
                        if c_p >= 0 and c_p != c_o:
                            note.append(f"{p} counts {c_p}, ours {c_o}")
                        elif t_p > 0 and t_o > 0:
                            all_ratios[p].append(t_p / t_o)
                            if name in fixed_names:
                                fixed_ratios[p].append((t_p / t_o, name))
                    print(f"{name:30} {fmt(t_o)} " + " ".join(fmt(t) for t, _ in cells) + " "
                          + " ".join(f"{ratio(t, t_o):>10}" for t, _ in cells)
                          + (f"  ({'; '.join(note)})" if note else ""))
                parts = []
                for p in peers:
                    xs = fixed_ratios[p]
                    g = geo([x for x, _ in xs])
                    worst = min(xs, default=None)
                    parts.append((p, g, len(xs), worst))
                    summary.append((kind, label, p, g, len(xs), worst))
                print("geometric mean over the fixed patterns: " + ", ".join(
                    f"{p}/ours {g:.2f} ({n} rows)" for p, g, n, _ in parts))
                print("worst fixed pattern: " + ", ".join(
                    f"{p}/ours {w[0]:.2f} {w[1]}" if w else f"{p}/ours -" for p, _, _, w in parts))
                low = sorted((x, name, p) for p in peers for x, name in fixed_ratios[p] if x < 0.5)
                if low:
                    print("fixed patterns below 0.5: " + ", ".join(f"{name} {x:.2f} vs {p}" for x, name, p in low))
                print("geometric mean over all rows: " + ", ".join(f"{p}/ours {geo(all_ratios[p]):.2f}" for p in peers))

        print("\nsummary: geometric mean over the fixed patterns (peer time / ours), worst fixed pattern")
        for kind, label, p, g, n, worst in summary:
            w = f"{worst[0]:.2f} {worst[1]}" if worst else "-"
            print(f"  {kind:26} {label:>8} {p + '/ours':>11} {g:6.2f} ({n:2} rows)   worst {w}")

        # A peer takes minutes on a megabyte of some of these: the adversarial table stops at
        # 100 KiB (the engine's own growth on them is tested by step counts).
        adv_sizes = sizes[:2]
        print("\nadversarial texts (one count per call; '-' = the engine's own limit, or no answer)")
        print(f"{'pattern':30} {'text':>8} {'ours':>11} " + " ".join(f"{heads[p]:>11}" for p in peers) + " "
              + " ".join(f"{p + '/ours':>10}" for p in peers))
        by_name = dict(fixed)
        for name, pattern, unit, suffix in ADVERSARIAL:
            if not keep(name):
                continue
            if pattern is None:
                pattern = by_name["inj_" + name.split()[0]]
            for label, size in adv_sizes:
                text = (unit * (size // len(unit) + 1))[:size] + suffix
                path = work / "adv.txt"
                path.write_text(text, "utf-8")
                short = name.split()[0]
                e = measure(exe, rust, [(short, pattern)], path, args.repeat).get(short, {})
                t_o, c_o = e.get("ours", (-1.0, -1))
                cells = [e.get(p, (-1.0, -1)) for p in peers]
                counts = [c for _, c in cells]
                note = "" if all(c in (-1, c_o) for c in counts) else f"  (counts ours {c_o}, peers {counts})"
                t_r = cells[peers.index("re2")][0]
                if t_r > 0 and t_o > 2 * t_r:
                    note += "  (more than 2x RE2's time)"
                print(f"{name:30} {label:>8} {fmt(t_o)} " + " ".join(fmt(t) for t, _ in cells) + " "
                      + " ".join(f"{ratio(t, t_o):>10}" for t, _ in cells) + note)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
