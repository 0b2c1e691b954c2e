// The word-level signals and the lite divergence heuristics.
#include "bind/cls.hpp"
#include "core/signals.hpp"

namespace lk::py {

namespace {

// The five signal functions all take two required texts.
template <auto Core>
PyObject* two_texts(const Signature<2>& sig, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  return call_function(sig, a, n, kw, [&](auto& p) {
    const auto first = arg<Utf8>(p[0], sig.names[0]);
    const auto second = arg<Utf8>(p[1], sig.names[1]);
    return Core(first.view, second.view);
  });
}

PyObject* py_entity_overlap(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_entity_overlap()", {"text_a", "text_b"}};
  return two_texts<signals::entity_overlap>(sig, a, n, kw);
}

PyObject* py_numerical_consistency(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_numerical_consistency()", {"text_a", "text_b"}};
  return two_texts<signals::numerical_consistency>(sig, a, n, kw);
}

PyObject* py_negation_flip(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_negation_flip()", {"claim", "source"}};
  return two_texts<signals::negation_flip>(sig, a, n, kw);
}

PyObject* py_traceability(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_traceability()", {"claim", "source"}};
  return two_texts<signals::traceability>(sig, a, n, kw);
}

PyObject* py_word_overlap(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_word_overlap()", {"text_a", "text_b"}};
  return two_texts<signals::word_overlap>(sig, a, n, kw);
}

}  // namespace

PyMethodDef rust_entity_overlap_def = function("rust_entity_overlap", py_entity_overlap,
    "rust_entity_overlap(text_a, text_b)\n--\n\nEntity overlap between two texts (Jaccard of proper nouns).");
PyMethodDef rust_numerical_consistency_def = function("rust_numerical_consistency", py_numerical_consistency,
    "rust_numerical_consistency(text_a, text_b)\n--\n\nNumerical consistency check between two texts.");
PyMethodDef rust_negation_flip_def = function("rust_negation_flip", py_negation_flip,
    "rust_negation_flip(claim, source)\n--\n\nDetect negation flip between claim and source.");
PyMethodDef rust_traceability_def = function("rust_traceability", py_traceability,
    "rust_traceability(claim, source)\n--\n\nContent word traceability (fraction of claim words in source).");
PyMethodDef rust_word_overlap_def = function("rust_word_overlap", py_word_overlap,
    "rust_word_overlap(text_a, text_b)\n--\n\n");

}  // namespace lk::py
