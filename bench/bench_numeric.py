"""Numeric claim verification and the arithmetic evaluator against Python versions of the same work.

The references are the models the tests check us against (tests/test_numeric.py): the ten checks
on Python's `re`, and a recursive-descent evaluator of the same grammar. Rows:
  rust_verify_numeric on 1 KB, 50 KB and 1 MB answers full of claims (goal: at least 5x);
  near-miss texts that almost match the population, speed-of-light and percent patterns on one long
  line, with the growth from 50 KB to 1 MB (linear: about 20x); Python only at 5 KB, since its
  backtracking turns cubic on the population line (some 400 s at 50 KB);
  rust_eval_arithmetic on 100k expressions of 10-50 characters and on one 100k-term chain
  (goal: at least 10x).
"""
import pathlib
import random
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import test_numeric as ref  # noqa: E402

import lumivane_kernel as lk  # noqa: E402
from timing import best, header, row  # noqa: E402

SENTENCES = [
    "Revenue grew by 12% from $1,200 to $1,344 million last year.",
    "The company was founded in 1987 and listed in 2004.",
    "There is a 70% chance of rain tomorrow.",
    "Earth's population is about 8 billion people.",
    "The speed of light is 299,792 km/s in vacuum.",
    "A total of 1,250 units shipped; a total of 1,250 units arrived.",
    "He was born in 1912 and died in 1954.",
    "The bridge is 1,200 m long and 30 ft wide, carrying 45 kg loads.",
    "Costs dropped by 5.5% from 400 to 378 over the quarter.",
    "Analysts see a 3 percent likelihood of default.",
    "Nothing numeric is said in this sentence at all.",
    "The report for 2023 lists 14 new sites and 2,400 staff.",
]
NEAR_MISSES = {
    "population": "the earth and its population are 12 13 14 ",
    "speed": "the speed of light is 1,2,3 or so ",
    "percent": "sales grew by 5% from 1,000,000 and more ",
}


def answer(rng, size):
    out, n = [], 0
    while n < size:
        s = rng.choice(SENTENCES)
        out.append(s)
        n += len(s) + 1
    return " ".join(out)[:size]


def main():
    rng = random.Random(5)
    header()
    print("rust_verify_numeric")
    for label, size in (("1 KB answer", 1000), ("50 KB answer", 50_000), ("1 MB answer", 1_000_000)):
        text = answer(rng, size)
        assert lk.rust_verify_numeric(text, 2024) == ref.model_verify_numeric(text, 2024)
        row(label, best(lambda: lk.rust_verify_numeric(text, 2024)),
            best(lambda: ref.model_verify_numeric(text, 2024)))
    print("rust_verify_numeric on near misses (one long line)")
    for name, unit in NEAR_MISSES.items():
        times = {}
        for size in (5_000, 50_000, 1_000_000):
            text = unit * (size // len(unit)) + "\nEarth's population is 500 million"
            t = best(lambda: lk.rust_verify_numeric(text, 2024))
            t_py = None
            if size == 5_000:
                assert lk.rust_verify_numeric(text, 2024) == ref.model_verify_numeric(text, 2024)
                t0 = time.perf_counter()
                ref.model_verify_numeric(text, 2024)
                t_py = time.perf_counter() - t0
            times[size] = t
            row(f"{name}, {size // 1000} KB", t, t_py)
        print(f"  {'':<40}growth 50 KB -> 1 MB: {times[1_000_000] / times[50_000]:.1f}x (data 20x)")
    print("rust_eval_arithmetic")
    exprs = []
    while len(exprs) < 100_000:
        e = str(rng.randint(1, 999))
        while len(e) < rng.randint(10, 50):
            e += rng.choice(["+", "-", "*", "/", " * ", " - "]) + rng.choice(
                [str(rng.randint(0, 9999)), f"{rng.randint(0, 99)}.{rng.randint(0, 99)}", f"({rng.randint(1, 9)}-2)",
                 "-3", "1,000"])
        exprs.append(e)
    for e in exprs[:1000]:
        assert ref.same(lk.rust_eval_arithmetic(e), ref.model_eval(e)), e
    f = lk.rust_eval_arithmetic
    row("100k expressions of 10-50 chars", best(lambda: [f(e) for e in exprs], 1),
        best(lambda: [ref.model_eval(e) for e in exprs], 1))
    chain = "+".join(f"{k % 97}.{k % 7}*{k % 5 + 1}/3" for k in range(100_000))
    assert ref.same(f(chain), ref.model_eval(chain))
    row("one 100k-term chain", best(lambda: f(chain)), best(lambda: ref.model_eval(chain)))


if __name__ == "__main__":
    main()
