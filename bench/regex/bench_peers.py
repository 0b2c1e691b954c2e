#!/usr/bin/python3
"""Our engine against RE2 and PCRE2-JIT: every leftmost-first match of each pattern counted.

`make bench` builds the driver (bench/meson.build; it needs Debian's libre2-dev and libpcre2-dev,
which it installs) and runs this script on it:
    /usr/bin/python3 bench/regex/bench_peers.py --driver build/bench/bench/bench_peers [--quick]

Rows: the module's fixed patterns (patterns.tsv), a few classic ones, on prose of 1 KiB,
100 KiB and 10 MiB, pure ASCII and with accented words; then adversarial shapes on the texts
that make backtracking engines explode. Columns: time per call for each engine and the speed
ratios re2/ours and pcre2/ours (above 1: we are faster). A row whose counts differ between
engines (the dialects differ there: RE2's \\w, \\d and \\b are ASCII-only) is marked and left out
of the geometric means.
"""

import argparse
import math
import os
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
    return f"{ns / 1e3:8.1f} us"


def ratio(peer: float, ours: float) -> str:
    return f"{peer / ours:7.2f}" if peer > 0 and ours > 0 else "      -"


def run(exe, rows, text_path):
    with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False, encoding="utf-8") as f:
        for name, pattern in rows:
            f.write(f"{name}\t{pattern}\n")
        tsv = f.name
    try:
        out = subprocess.run([str(exe), tsv, str(text_path)], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(tsv)
    result = []
    for line in out.splitlines():
        name, nbytes, t_o, t_r, t_p, c_o, c_r, c_p = line.split("\t")
        result.append((name, int(nbytes), float(t_o), float(t_r), float(t_p), int(c_o), int(c_r), int(c_p)))
    return result


def geo(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True, help="the built bench_peers")
    ap.add_argument("--quick", action="store_true", help="1 KiB and 100 KiB only")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="lk-regex-peers-"))
    try:
        exe = Path(args.driver)
        fixed = [(name, pattern) for name, _, pattern in bench_re.load_patterns()]
        rows = fixed + CLASSIC
        sizes = SIZES[:2] if args.quick else SIZES
        for kind in ("ASCII prose", "prose with accented words"):
            for label, size in sizes:
                text = bench_re.make_text(size)
                if kind == "ASCII prose":
                    text = ascii_only(text)
                path = work / "text.txt"
                path.write_text(text, "utf-8")
                print(f"\n{kind}, {label}")
                print(f"{'pattern':30} {'ours':>11} {'re2':>11} {'pcre2-jit':>11} {'re2/ours':>8} {'pcre/ours':>9}")
                fixed_r, fixed_p, all_r, all_p = [], [], [], []
                for name, _, t_o, t_r, t_p, c_o, c_r, c_p in run(exe, rows, path):
                    note = []
                    if c_r >= 0 and c_r != c_o:
                        note.append(f"re2 counts {c_r}, ours {c_o}")
                    if c_p >= 0 and c_p != c_o:
                        note.append(f"pcre2 counts {c_p}, ours {c_o}")
                    print(f"{name:30} {fmt(t_o)} {fmt(t_r)} {fmt(t_p)} {ratio(t_r, t_o):>8} {ratio(t_p, t_o):>9}"
                          + (f"  ({'; '.join(note)})" if note else ""))
                    is_fixed = name in dict(fixed)
                    if t_r > 0 and c_r == c_o:
                        all_r.append(t_r / t_o)
                        if is_fixed:
                            fixed_r.append(t_r / t_o)
                    if t_p > 0 and c_p == c_o:
                        all_p.append(t_p / t_o)
                        if is_fixed:
                            fixed_p.append(t_p / t_o)
                print(f"geometric mean over the fixed patterns: re2/ours {geo(fixed_r):.2f} ({len(fixed_r)} rows), "
                      f"pcre2/ours {geo(fixed_p):.2f} ({len(fixed_p)} rows); worst {min(fixed_r, default=0):.2f} / "
                      f"{min(fixed_p, default=0):.2f}")
                print(f"geometric mean over all rows: re2/ours {geo(all_r):.2f}, pcre2/ours {geo(all_p):.2f}")

        # A peer takes minutes on a megabyte of some of these: the adversarial table stops at
        # 100 KiB (the engine's own growth on them is tested by step counts).
        adv_sizes = sizes[:2]
        print("\nadversarial texts (one count per call; pcre2 '-' = its match limit or no answer)")
        print(f"{'pattern':30} {'text':>8} {'ours':>11} {'re2':>11} {'pcre2-jit':>11} {'re2/ours':>8}")
        by_name = dict(fixed)
        for name, pattern, unit, suffix in ADVERSARIAL:
            if pattern is None:
                pattern = by_name["inj_" + name.split()[0]]
            for label, size in adv_sizes:
                text = (unit * (size // len(unit) + 1))[:size] + suffix
                path = work / "adv.txt"
                path.write_text(text, "utf-8")
                [(_, _, t_o, t_r, t_p, c_o, c_r, c_p)] = run(exe, [(name.split()[0], pattern)], path)
                note = "" if c_r in (-1, c_o) and c_p in (-1, c_o) else f"  (counts {c_o}/{c_r}/{c_p})"
                print(f"{name:30} {label:>8} {fmt(t_o)} {fmt(t_r)} {fmt(t_p)} {ratio(t_r, t_o):>8}{note}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
