"""Word-level signals and lite heuristics against pure-Python versions of the same algorithms.

The Python versions are the models the tests check us against (tests/test_signals.py): `re` with
the same lite patterns, sets of lowercased words, the same word lists. Rows: one pair of ~100 B
texts (call overhead), 2 KB and 10 KB answers against a 1 KB source, 100 KB and 1 MB documents,
and rust_lite_score_batch on 1k/10k/100k short pairs. Goal: at least 5x at 2 KB and above, never
slower at 100 B.
"""
import random

from timing import best, header, reference, row  # noqa: E402

ref = reference("test_signals")

import lumivane_kernel as lk  # noqa: E402

FUNCTIONS = [
    ("rust_traceability", ref.model_traceability),
    ("rust_word_overlap", ref.model_word_overlap),
    ("rust_negation_flip", ref.model_negation_flip),
    ("rust_entity_overlap", ref.model_entity_overlap),
    ("rust_numerical_consistency", ref.model_numerical_consistency),
    ("rust_lite_score", ref.model_lite_score),
    ("rust_heuristic_factual_divergence", ref.model_factual),
    ("rust_heuristic_logical_divergence", ref.model_logical),
]

WORDS = ("the a of and to in is was not no never tower city river bridge year report council market energy "
         "water policy growth rate percent million people".split())
NAMES = ["Paris", "New York", "Alice", "The Eiffel Tower", "Marcus Webb", "Acme Corp"]


def make_text(rng, size):
    out, n = [], 0
    while n < size:
        r = rng.random()
        w = rng.choice(NAMES) if r < 0.08 else (f"{rng.randint(1, 5000)}.{rng.randint(0, 9)}" if r < 0.12
                                               else rng.choice(WORDS))
        if rng.random() < 0.05:
            w += rng.choice(".,;")
        out.append(w)
        n += len(w) + 1
    return " ".join(out)[:size]


def main():
    rng = random.Random(11)
    source = make_text(rng, 1000)
    cases = [("100 B pair", make_text(rng, 100), make_text(rng, 100)),
             ("2 KB answer, 1 KB source", make_text(rng, 2000), source),
             ("10 KB answer, 1 KB source", make_text(rng, 10000), source),
             ("100 KB documents", make_text(rng, 100_000), make_text(rng, 100_000)),
             ("1 MB documents", make_text(rng, 1_000_000), make_text(rng, 1_000_000))]
    header()
    for name, model in FUNCTIONS:
        fn = getattr(lk, name)
        print(name)
        for label, a, b in cases:
            assert fn(a, b) == model(a, b), (name, label)
            row(label, best(lambda: fn(a, b)), best(lambda: model(a, b)))
    print("rust_lite_score_batch")
    for count in (1000, 10_000, 100_000):
        pairs = [(make_text(rng, 60), make_text(rng, 60)) for _ in range(count)]
        assert lk.rust_lite_score_batch(pairs[:100]) == [ref.model_lite_score(a, b) for a, b in pairs[:100]]
        row(f"{count} pairs", best(lambda: lk.rust_lite_score_batch(pairs)),
            best(lambda: [ref.model_lite_score(a, b) for a, b in pairs]))


if __name__ == "__main__":
    main()
