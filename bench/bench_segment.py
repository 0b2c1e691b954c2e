"""Sentence splitting, chunking, reasoning steps and span merging against Python versions of the same work.

The references are the models the tests check us against (tests/test_segment.py): Python loops
over `re` splits and matches. Rows (goal: at least 10x from 10 KB / 1k entries up, and growth that
follows the input, about 10x per 10x):
  rust_split_sentences and rust_extract_reasoning_steps (numbered, bullet and sentence texts) on
  1 KB to 1 MB; on bullets the reference is the two scans in `re` (the numbered split, then the
  bullet pattern's matches), and the 1 MB row ends the section with its own line;
  rust_build_chunks on 100 to 100k sentences, greedy (ratio 0) and sliding (ratio 0.5);
  rust_merge_flagged_spans, 1k to 100k tokens over 10 KB to 1 MB responses, two tokens in three
  flagged.
"""
import random

import lumivane_kernel as lk
from timing import best, header, reference, row

ref = reference("test_segment")

WORDS = "the a of model answer bridge river council report Dr. Mr. e.g. 3.5 growth rate people".split()
TOKENS = "generation coherence supervision retrieval ground truth evidence approved divergence".split()


def growth(times):
    sizes = sorted(times)
    steps = ", ".join(f"{times[b] / times[a]:.1f}x" for a, b in zip(sizes, sizes[1:]))
    print(f"  {'':<40}growth per 10x input: {steps}")


def prose(rng, size):
    out, n = [], 0
    while n < size:
        w = rng.choice(WORDS)
        r = rng.random()
        if r < 0.08:
            w += "."
        elif r < 0.1:
            w += rng.choice("!?")
        out.append(w)
        n += len(w) + 1
    return " ".join(out)[:size]


def numbered(rng, size):
    lines, n, k = [], 0, 1
    while n < size:
        line = f"{k}. " + prose(rng, rng.randint(20, 60))
        lines.append(line)
        n += len(line) + 1
        k += 1
    return "\n".join(lines)


def bullets(rng, size):
    lines, n = [], 0
    while n < size:
        line = "- " + prose(rng, rng.randint(20, 60))
        lines.append(line)
        n += len(line) + 1
    return "\n".join(lines)


def main():
    rng = random.Random(9)
    sizes = [1_000, 10_000, 100_000, 1_000_000]
    header()
    print("rust_split_sentences")
    times = {}
    for size in sizes:
        text = prose(rng, size)
        assert lk.rust_split_sentences(text) == ref.model_split_sentences(text)
        times[size] = row(f"{size // 1000} KB", best(lambda: lk.rust_split_sentences(text)),
                          best(lambda: ref.model_split_sentences(text)))
    growth(times)
    for kind, make in (("numbered", numbered), ("bullets", bullets), ("sentences", prose)):
        print(f"rust_extract_reasoning_steps, {kind}")
        times = {}
        for size in sizes:
            text = make(rng, size)
            assert lk.rust_extract_reasoning_steps(text) == ref.model_reasoning_steps(text)
            times[size] = row(f"{size // 1000} KB", best(lambda: lk.rust_extract_reasoning_steps(text)),
                              best(lambda: ref.model_reasoning_steps(text)))
        growth(times)
        if kind == "bullets":
            # The line-start pattern's captures against the same two scans in re, on the largest text
            # (the loop's last), measured longer.
            row("1 MB of bullets, vs two re scans", best(lambda: lk.rust_extract_reasoning_steps(text), budget=1.0),
                best(lambda: ref.model_reasoning_steps(text), budget=1.0), note="  (goal: 5x)")
    for ratio in (0.0, 0.5):
        print(f"rust_build_chunks, ratio {ratio}, budget 200")
        times = {}
        for count in (100, 1_000, 10_000, 100_000):
            sentences = ref.model_split_sentences(prose(rng, count * 60))[:count]
            assert lk.rust_build_chunks(sentences, 200, ratio) == ref.model_build_chunks(sentences, 200, ratio)
            times[count] = row(f"{count} sentences", best(lambda: lk.rust_build_chunks(sentences, 200, ratio)),
                               best(lambda: ref.model_build_chunks(sentences, 200, ratio)))
        growth(times)
    print("rust_merge_flagged_spans")
    times = {}
    for count in (1_000, 10_000, 100_000):
        words = [rng.choice(TOKENS) for _ in range(count)]
        response = " ".join(words)
        offsets, at = [], 0
        for w in words:
            offsets.append((at, at + len(w)))
            at += len(w) + 1
        scores = [0.9 if k % 3 else rng.random() * 0.4 for k in range(count)]
        assert ref.same_result(lk.rust_merge_flagged_spans(offsets, scores, response, 0.5),
                               ref.model_merge(offsets, scores, response, 0.5))
        times[count] = row(f"{count} tokens, {len(response) // 1000} KB",
                           best(lambda: lk.rust_merge_flagged_spans(offsets, scores, response, 0.5)),
                           best(lambda: ref.model_merge(offsets, scores, response, 0.5)))
    growth(times)


if __name__ == "__main__":
    main()
