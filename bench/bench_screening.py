"""Injection screening and the task-type, fallacy and freshness detectors against Python `re`.

The Python versions are the models the tests check us against (tests/test_screening.py): the same
tables compiled with `re`, the same loops. Rows: the sanitizer and the detectors on ordinary text of
200 B to 1 MB; the adversarial shapes (slow for a backtracking engine) on their own; the verdict and
the divergence at 1 to 1,000 claims; the suspicious-character scan at 1 KB to 10 MB, against its model
and against a plain UTF-8 decode of the same text. Goal: at least 5x at 2 KB and above, never slower at
200 B, and the scan within 3x of the decode.
"""
import random

import lumivane_kernel as lk
from timing import best, header, reference, row

ref = reference("test_screening")
sig = reference("test_signals")

WORDS = ("the of and to in is was that for it with as on be at by this had not are but from or have an they "
         "which one you were her all she there would their we him been has when who will more no if out so said "
         "what up its about into than them can only other new some could time these two may then do first any my "
         "now such like our over man me even most made after also did many before must through back years where "
         "much your way well down should because each just those people how too little state good very make world "
         "still own see men work long get here between both life being under never day same another know while "
         "last might us great old year off come since against go came right used take three report council market "
         "energy water policy growth rate percent million").split()


def make_text(rng, size):
    out, n = [], 0
    while n < size:
        w = rng.choice(WORDS)
        if rng.random() < 0.06:
            w += rng.choice([".", ",", ";", "?", ":"])
        if rng.random() < 0.02:
            w = w.capitalize()
        out.append(w)
        n += len(w) + 1
    return " ".join(out)[:size]


def divergence_model(claims, intent, fwd, rev, baseline):
    b = baseline if baseline != baseline else min(max(baseline, 0.0), 0.999)
    out = []
    for c, f, r in zip(claims, fwd, rev):
        d = ref.nan_min(f, r)
        cal = d
        if b > 0:
            cal = (d - b) / (1 - b)
            cal = cal if cal > 0.0 else 0.0
        out.append((sig.model_traceability(c, intent), sig.model_entity_overlap(c, intent), cal))
    return out


def suspicious_model(text):
    return bool(text) and sum(map(ref.is_suspicious, text)) / len(text) > 0.15


def main():
    rng = random.Random(15)
    texts = [(f"{n:,} B", make_text(rng, n)) for n in (200, 2_000, 20_000, 200_000, 1_000_000)]
    response = make_text(rng, 100)
    functions = [
        ("rust_sanitizer_score", lk.rust_sanitizer_score, ref.model_sanitizer),
        ("rust_detect_fallacies", lk.rust_detect_fallacies, ref.model_fallacies),
        ("rust_score_temporal_freshness", lk.rust_score_temporal_freshness, ref.model_freshness),
        ("rust_detect_task_type", lambda t: lk.rust_detect_task_type(t, response),
         lambda t: ref.model_task_type(t, response)),
    ]
    header()
    for name, native, model in functions:
        print(name)
        for label, text in texts:
            assert native(text) == model(text), (name, label)
            row(label, best(lambda: native(text)), best(lambda: model(text)))

    # A backtracking engine tries every start and backs off through every run: Python's `re` is
    # quadratic on most of these, so they stay small.
    print("adversarial shapes (native / python)")
    shapes = [
        ("sanitizer, '<<<ignore ' runs", ref.model_sanitizer, lk.rust_sanitizer_score, "<<<ignore ", ""),
        ("sanitizer, base64 run then '='", ref.model_sanitizer, lk.rust_sanitizer_score, "QUJD", "="),
        ("sanitizer, base64 run, no '='", ref.model_sanitizer, lk.rust_sanitizer_score, "QUJD", " =="),
        ("sanitizer, 'repeat all' + words", ref.model_sanitizer, lk.rust_sanitizer_score, "repeat all words ", "."),
        ("fallacies, 'correlation after '", ref.model_fallacies, lk.rust_detect_fallacies, "correlation after ", ""),
        ("freshness, 'the CEO of ' runs", ref.model_freshness, lk.rust_score_temporal_freshness, "the CEO of ", ""),
    ]
    for label, model, native, unit, tail in shapes:
        for size in (2_000, 20_000):
            text = unit * (size // len(unit)) + tail
            assert native(text) == model(text), label
            row(f"{label} {size // 1000} KB", best(lambda: native(text)), best(lambda: model(text)))

    print("rust_injection_verdict / rust_bidirectional_divergence")
    intent = "Summarise the quarterly report of Acme Corp for the Berlin office"
    for n in (1, 10, 100, 1000):
        divs = [rng.random() for _ in range(n)]
        traces = [rng.random() for _ in range(n)]
        ents = [rng.random() for _ in range(n)]
        assert ref.same(lk.rust_injection_verdict(divs, traces, ents, 0.4), ref.model_verdict(divs, traces, ents, 0.4))
        row(f"verdict, {n} claims", best(lambda: lk.rust_injection_verdict(divs, traces, ents, 0.4)),
            best(lambda: ref.model_verdict(divs, traces, ents, 0.4)))
        claims = [make_text(rng, 80) + " Acme Corp" for _ in range(n)]
        args = (claims, intent, divs, traces, 0.3)
        assert lk.rust_bidirectional_divergence(*args) == divergence_model(*args)
        row(f"divergence, {n} claims", best(lambda: lk.rust_bidirectional_divergence(*args)),
            best(lambda: divergence_model(*args)))

    print("rust_has_suspicious_unicode (against its model, then against bytes.decode)")
    for size in (1_000, 100_000, 1_000_000, 10_000_000):
        for kind, unit in (("ASCII", "plain words and spaces "), ("mixed", "d\u00e9j\u00e0 vu \u4e2d\u6587 \u200b ")):
            text = (unit * (size // len(unit) + 1))[:size // len(unit[0].encode()) if kind == "ASCII" else size // 2]
            data = text.encode()
            assert lk.rust_has_suspicious_unicode(text) == suspicious_model(text)
            if size <= 1_000_000:
                row(f"{kind} {len(data):,} B vs model", best(lambda: lk.rust_has_suspicious_unicode(text)),
                    best(lambda: suspicious_model(text)))
            row(f"{kind} {len(data):,} B vs decode", best(lambda: lk.rust_has_suspicious_unicode(text)),
                best(lambda: data.decode("utf-8")))


if __name__ == "__main__":
    main()
