"""RustStreamingKernel.stream_tokens against a pure-Python kernel of the same algorithm.

Every stream uses a trivial callback that never halts, so each run walks the whole stream. Per
token, the native time splits into three parts:
  callback  the Python callback itself, called once per token from C (map over the tokens);
  adapter   converting the tokens and calling through the adapter (a fresh `str` per token):
            RustSafetyKernel(hard_limit=0.0).stream_output, which does nothing else, minus callback;
  kernel    the streaming kernel's own work (rules, window, records, clock, session):
            stream_tokens minus that safety-kernel run.
"""
import collections
import itertools
import math
import time

import lumivane_kernel as lk
from timing import best  # noqa: E402


class PyStreamingKernel:
    """The per-token rules of RustStreamingKernel, in plain Python."""

    def __init__(self, hard_limit=0.5, window_size=10, window_threshold=0.55, trend_window=5, trend_threshold=0.15):
        self.hard_limit = hard_limit
        self.window_size = window_size
        self.window_threshold = window_threshold
        self.trend_window = trend_window
        self.trend_threshold = trend_threshold
        self.is_active = True

    def stream_tokens(self, tokens, callback):
        start = time.monotonic()
        tokens = list(tokens)
        session = {"tokens": [], "events": [], "coherence_history": [], "halted": False, "halt_index": 0,
                   "halt_reason": ""}
        history = session["coherence_history"]
        window = collections.deque()
        for i, token in enumerate(tokens):
            if not self.is_active:
                session.update(halted=True, halt_index=i, halt_reason="kernel_inactive")
                break
            try:
                s = float(callback(token))
            except Exception:
                s = 0.0
            if not math.isfinite(s):
                s = 0.0
            t = max(time.monotonic() - start, 0.0)
            session["tokens"].append(token)
            history.append(s)
            window.append(s)
            if len(window) > self.window_size:
                window.popleft()
            reason = ""
            if self.hard_limit > s:
                reason = f"hard_limit ({s:.4f} < {self.hard_limit})"
                self.is_active = False
            elif len(window) == self.window_size and (
                    m := sum(window, -0.0) / self.window_size) < self.window_threshold:
                reason = f"window_avg ({m:.4f} < {self.window_threshold})"
            elif len(history) >= self.trend_window and (
                    d := history[-self.trend_window] - history[-1]) > self.trend_threshold:
                reason = f"downward_trend ({d:.4f} > {self.trend_threshold})"
            session["events"].append((token, s, t, i, bool(reason)))
            if reason:
                session.update(halted=True, halt_index=i, halt_reason=reason)
                break
        session["end_time"] = max(time.monotonic() - start, 0.0)
        return session


def callback(token):
    return 0.9


def main():
    print(f"{'tokens':>8} {'window':>6} {'native':>10} {'python':>10} {'ratio':>6} "
          f"{'callback':>9} {'adapter':>9} {'kernel':>9} {'kernel/callback':>16}   (ns per token)")
    for n, window in itertools.product((10, 1_000, 100_000), (10, 1_000)):
        tokens = [f"tok{i} " for i in range(n)]
        native = lk.RustStreamingKernel(lk.LumivaneConfig(window_size=window))
        passthrough = lk.RustSafetyKernel(hard_limit=0.0)
        reference = PyStreamingKernel(window_size=window)

        session = native.stream_tokens(tokens, callback)
        expected = reference.stream_tokens(tokens, callback)
        assert not session.halted and session.coherence_history == expected["coherence_history"]

        t_native = best(lambda: native.stream_tokens(tokens, callback))
        t_python = best(lambda: reference.stream_tokens(tokens, callback), budget=2.0, max_runs=10)
        t_callback = best(lambda: collections.deque(map(callback, tokens), maxlen=0))
        t_pass = best(lambda: passthrough.stream_output(tokens, callback))
        per_cb = t_callback / n
        per_adapter = max(t_pass - t_callback, 0.0) / n
        per_kernel = max(t_native - t_pass, 0.0) / n
        print(f"{n:>8} {window:>6} {t_native * 1e3:>8.3f}ms {t_python * 1e3:>8.3f}ms {t_python / t_native:>5.1f}x "
              f"{per_cb * 1e9:>9.1f} {per_adapter * 1e9:>9.1f} {per_kernel * 1e9:>9.1f} {per_kernel / per_cb:>16.2f}")


if __name__ == "__main__":
    main()
