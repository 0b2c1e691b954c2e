"""RustBM25 against the two ways Python code usually ranks with BM25.

- python scan: per-document term-count dicts, every document scored for every query (what the
  popular pure-Python BM25 packages do); the same ranking, so its results equal ours bit for bit.
- sparse: numpy/scipy, the whole corpus indexed at once into a document x term matrix of
  precomputed term weights; a query adds up its terms' columns and takes the top hits with
  argpartition (what the fastest Python BM25 libraries do). Added column by column in query order,
  its scores are ours bit for bit too.

Corpus: 1k, 10k and 100k documents of 50-200 tokens drawn from a 30k-word vocabulary with a Zipf
law (exponent 1.07: short frequent words, a long tail of rare ones), with capitals and punctuation.
Queries: 1-3 and 4-10 tokens drawn from the same law, so they hold common words as often as text
does ("all words"), and from the same law without the 100 most frequent words, as a search box
would mostly see ("rank > 100"); n_results = 10. Rows: indexing throughput, query latency (median and p99), memory per
document (what the index allocates, measured in a child process) against the documents' UTF-8
size.
Goals at 100k: median under 1 ms for 1-3 tokens, >= 1000x the scan, faster than sparse;
>= 100k documents/s; memory per document at most twice its UTF-8 size.
"""
import collections
import ctypes
import gc
import math
import re
import statistics
import subprocess
import sys
import time
import tracemalloc

import numpy as np
import scipy.sparse

import lumivane_kernel as lk

K1, B = 1.2, 0.75
N_RESULTS = 10
TOKEN = re.compile(r"[^\W_]+")  # the corpus is ASCII: the same tokens as the native tokeniser


def tokenize(text):
    return [t.lower() for t in TOKEN.findall(text)]


# ---- corpus -----------------------------------------------------------------------------------

def vocabulary(rng, size=30_000):
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    words = set()
    while len(words) < size:
        n = int(rng.integers(2, 11))
        words.add("".join(rng.choice(letters, n)))
    return sorted(words, key=lambda w: (len(w), w))  # frequent words are the short ones


def zipf_probabilities(size, s=1.07):
    p = 1.0 / np.arange(1, size + 1) ** s
    return p / p.sum()


def make_corpus(n_docs, seed=17):
    rng = np.random.default_rng(seed)
    words = vocabulary(rng)
    p = zipf_probabilities(len(words))
    lengths = rng.integers(50, 201, n_docs)
    draws = rng.choice(len(words), int(lengths.sum()), p=p)
    marks = rng.random(int(lengths.sum()))
    texts, at = [], 0
    for n in lengths:
        parts = []
        for k in range(at, at + n):
            w = words[draws[k]]
            m = marks[k]
            if m < 0.04:
                w = w.capitalize()
            parts.append(w + (". " if m > 0.96 else ", " if m > 0.92 else " "))
        at += n
        texts.append("".join(parts).rstrip())
    ids = [f"doc-{i}" for i in range(n_docs)]
    return ids, texts, words, p, rng


def make_queries(words, p, rng, count, lo, hi):
    out = []
    for _ in range(count):
        n = int(rng.integers(lo, hi + 1))
        out.append(" ".join(words[i] for i in rng.choice(len(words), n, p=p)))
    return out


# ---- peers ------------------------------------------------------------------------------------

class PythonScan:
    def __init__(self, k1=K1, b=B):
        self.k1, self.b = k1, b
        self.docs = []
        self.doc_freq = collections.Counter()
        self.total_length = 0

    def add_document(self, doc_id, text):
        tokens = tokenize(text)
        tf = collections.Counter(tokens)
        self.docs.append((doc_id, tf, len(tokens)))
        self.doc_freq.update(tf.keys())
        self.total_length += len(tokens)

    def query(self, text, n_results):
        tokens = tokenize(text)
        n = len(self.docs)
        if not tokens or n == 0:
            return []
        avgdl = float(self.total_length) / float(n)
        k1, b = self.k1, self.b
        idf = {t: math.log(((n - self.doc_freq[t]) + 0.5) / (self.doc_freq[t] + 0.5) + 1.0) for t in set(tokens)}
        hits = []
        for doc_id, tf, length in self.docs:
            score = 0.0
            for t in tokens:
                f = tf.get(t, 0)
                if f:
                    score = score + ((k1 + 1.0) * f) * idf[t] / ((b * length / avgdl + (1.0 - b)) * k1 + f)
            if score > 0:
                hits.append((doc_id, score))
        hits.sort(key=lambda h: -h[1])
        return hits[:n_results]


class SparseBM25:
    def __init__(self, ids, texts, k1=K1, b=B):
        self.ids = ids
        self.vocab = {}
        rows, cols, counts = [], [], []
        lengths = np.empty(len(texts))
        for d, text in enumerate(texts):
            tokens = tokenize(text)
            lengths[d] = len(tokens)
            for term, c in collections.Counter(tokens).items():
                rows.append(d)
                cols.append(self.vocab.setdefault(term, len(self.vocab)))
                counts.append(c)
        n = len(texts)
        tf = scipy.sparse.csc_matrix((np.array(counts, dtype=np.float64), (rows, cols)),
                                     shape=(n, len(self.vocab)))
        tf.sort_indices()
        df = np.diff(tf.indptr)
        avgdl = float(sum(int(x) for x in lengths)) / float(n)
        idf = np.array([math.log(((n - int(f)) + 0.5) / (int(f) + 0.5) + 1.0) for f in df])
        norm = (b * lengths / avgdl + (1.0 - b)) * k1
        column = np.repeat(np.arange(len(self.vocab)), df)
        tf.data = ((k1 + 1.0) * tf.data) * idf[column] / (norm[tf.indices] + tf.data)
        self.w = tf
        self.n = n

    def query(self, text, n_results):
        cols = [self.vocab[t] for t in tokenize(text) if t in self.vocab]
        if not cols or n_results == 0:
            return []
        w = self.w
        scores = np.zeros(self.n)
        for c in cols:
            lo, hi = w.indptr[c], w.indptr[c + 1]
            scores[w.indices[lo:hi]] += w.data[lo:hi]
        hits = np.flatnonzero(scores > 0)
        s = scores[hits]
        if len(hits) > n_results:
            # The n-th best score; equal scores at the boundary go in index order.
            kth = -np.partition(-s, n_results - 1)[n_results - 1]
            above = hits[s > kth]
            hits = np.concatenate([above, hits[s == kth][: n_results - len(above)]])
            s = scores[hits]
        order = np.lexsort((hits, -s))
        return [(self.ids[i], float(scores[i])) for i in hits[order]]


# ---- measurement ------------------------------------------------------------------------------

def latencies(query, queries, budget_s=None):
    out, start = [], time.perf_counter()
    for q in queries:
        t0 = time.perf_counter()
        query(q, N_RESULTS)
        out.append(time.perf_counter() - t0)
        if budget_s is not None and time.perf_counter() - start > budget_s and len(out) >= 5:
            break
    return out


def p99(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, math.ceil(0.99 * len(xs)) - 1)]


def ms(x):
    return f"{x * 1e3:9.3f} ms"


def heap_bytes():
    """Bytes the C allocator has handed out and not taken back (glibc)."""
    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def memory_child(engine, n_docs):
    """Bytes per document held by an index built in a fresh process: the native index's
    allocations from the C heap, the Python peers' from tracemalloc (numpy reports there too)."""
    ids, texts, *_ = make_corpus(n_docs)
    gc.collect()
    if engine == "native":
        before = heap_bytes()
        index = lk.RustBM25()
        for i, t in zip(ids, texts):
            index.add_document(i, t)
        used = heap_bytes() - before
    else:
        tracemalloc.start()
        if engine == "python":
            index = PythonScan()
            for i, t in zip(ids, texts):
                index.add_document(i, t)
        else:
            index = SparseBM25(ids, texts)
        gc.collect()
        used = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
    print(used / n_docs)
    del index


def memory_per_doc(engines, n_docs):
    """engine -> bytes per document, each measured in a process of its own; they run side by side
    (the python scan's index takes minutes to build under tracemalloc)."""
    procs = {e: subprocess.Popen([sys.executable, __file__, "--memory", e, str(n_docs)], stdout=subprocess.PIPE,
                                 text=True) for e in engines}
    out = {e: proc.communicate()[0] for e, proc in procs.items()}
    for e, proc in procs.items():
        if proc.returncode:
            raise subprocess.CalledProcessError(proc.returncode, proc.args, out[e])
    return {e: float(out[e]) for e in engines}


def same(a, b):
    return [(i, s.hex()) for i, s in a] == [(i, s.hex()) for i, s in b]


def main():
    for n_docs in (1_000, 10_000, 100_000):
        ids, texts, words, p, rng = make_corpus(n_docs)
        utf8 = sum(len(t.encode()) for t in texts) / n_docs
        print(f"N = {n_docs} documents, {utf8:.0f} B of UTF-8 each")

        t0 = time.perf_counter()
        native = lk.RustBM25()
        for i, t in zip(ids, texts):
            native.add_document(i, t)
        t_native = time.perf_counter() - t0
        t0 = time.perf_counter()
        scan = PythonScan()
        for i, t in zip(ids, texts):
            scan.add_document(i, t)
        t_scan = time.perf_counter() - t0
        t0 = time.perf_counter()
        sparse = SparseBM25(ids, texts)
        t_sparse = time.perf_counter() - t0
        print(f"  {'indexing, documents/s':<26}{n_docs / t_native:>12,.0f}{n_docs / t_scan:>14,.0f}"
              f"{n_docs / t_sparse:>14,.0f}   (native, python scan, sparse batch build)")

        content = p.copy()
        content[:100] = 0.0  # no query word among the 100 most frequent
        content /= content.sum()
        for mix, weights in (("all words", p), ("rank > 100", content)):
            for lo, hi in ((1, 3), (4, 10)):
                queries = make_queries(words, weights, rng, 300, lo, hi)
                for q in queries[:20]:
                    assert same(native.query(q, N_RESULTS), sparse.query(q, N_RESULTS)), q
                for q in queries[:3]:
                    assert same(native.query(q, N_RESULTS), scan.query(q, N_RESULTS)), q
                lat_native = latencies(native.query, queries)
                lat_sparse = latencies(sparse.query, queries)
                lat_scan = latencies(scan.query, queries, budget_s=3.0)
                m_native, m_sparse, m_scan = (statistics.median(x) for x in (lat_native, lat_sparse, lat_scan))
                print(f"  {mix}, {lo}-{hi} tokens: native median {ms(m_native)}, p99 {ms(p99(lat_native))}")
                print(f"    python scan median {ms(m_scan)} ({m_scan / m_native:6.0f}x, {len(lat_scan)} queries);"
                      f" sparse median {ms(m_sparse)}, p99 {ms(p99(lat_sparse))} ({m_sparse / m_native:5.1f}x)")
        del native, scan, sparse
        gc.collect()

        if n_docs >= 10_000:
            print("  memory per document: building each index again in a process of its own ...")
            mem = memory_per_doc(("native", "python", "sparse"), n_docs)
            print(f"  memory per document: native {mem['native']:.0f} B ({mem['native'] / utf8:.2f}x UTF-8),"
                  f" python scan {mem['python']:.0f} B, sparse {mem['sparse']:.0f} B")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--memory":
        memory_child(sys.argv[2], int(sys.argv[3]))
    else:
        main()
