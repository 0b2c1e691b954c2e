"""RustCoherenceScorer.review against a pure-Python version of the same algorithm.

The reference splits with str.split(), which also cuts at U+001C..U+001F; the texts here are
ASCII words and spaces, where both agree.
"""
import random

import lumivane_kernel as lk
from timing import best, reference  # noqa: E402

models = reference("test_scorer")  # the models the tests check the module against

def unit(x):
    return 0.0 if x != x else min(max(x, 0.0), 1.0)


class PyScorer:
    def __init__(self, threshold=0.6, soft_limit=0.7, w_logic=0.6, w_fact=0.4, history_window=5):
        self.threshold, self.soft_limit, self.w_logic, self.w_fact = threshold, soft_limit, w_logic, w_fact
        self.history_window, self.history = history_window, []

    def review(self, prompt, action):
        h_logical = models.model_nli(prompt, action)
        h_factual = unit(models.model_factual(prompt, action))
        score = unit(1.0 - (self.w_logic * h_logical + self.w_fact * h_factual))
        approved = self.threshold <= score
        if approved:
            self.history.append(action)
            if len(self.history) > self.history_window:
                del self.history[0]
        return approved, (score, h_logical, h_factual, approved, approved and self.soft_limit > score)


def make_text(rng, vocab, size):
    words, n = [], 0
    while n < size:
        w = rng.choice(vocab)
        if rng.random() < 0.1:
            w = w.capitalize()
        words.append(w)
        n += len(w) + 1
    return " ".join(words)[:size]


def main():
    rng = random.Random(7)
    letters = "abcdefghijklmnopqrstuvwxyz"
    vocab = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 9))) for _ in range(3000)]
    vocab += ["the", "is", "a", "of", "and", "sky", "system", "blue"] * 50

    rust = lk.RustCoherenceScorer()
    ref = PyScorer()
    print(f"{'review, built-in backends':<34}{'native':>12}{'python':>12}{'ratio':>9}")
    for size in (100, 1000, 10000):
        prompt = make_text(rng, vocab, size - 4) + " sky"
        action = make_text(rng, vocab, size)
        got, want = rust.review(prompt, action), ref.review(prompt, action)
        assert (got[0], got[1].score, got[1].h_logical, got[1].h_factual) == want[:1] + want[1][:3], (got, want)
        t_rust = best(lambda: rust.review(prompt, action))
        t_py = best(lambda: ref.review(prompt, action))
        print(f"{f'{size} B prompt and answer':<34}{t_rust * 1e6:>10.2f}us{t_py * 1e6:>10.2f}us{t_py / t_rust:>8.1f}x")

    # Callback overhead: a review with trivial callbacks against calling the callbacks bare.
    def nli(premise, hypothesis):
        return 0.2

    def knowledge(query):
        return None

    cb = lk.RustCoherenceScorer(nli_callback=nli, knowledge_callback=knowledge)
    prompt, action = "What color is the sky?", "The sky is blue"
    t_review = best(lambda: cb.review(prompt, action))
    t_bare = best(lambda: (nli(prompt, action), knowledge(prompt)))
    print(f"\nreview with trivial Python callbacks: {t_review * 1e6:.2f}us per call; "
          f"calling the two callbacks directly: {t_bare * 1e6:.2f}us; overhead {(t_review - t_bare) * 1e6:.2f}us")


if __name__ == "__main__":
    main()
