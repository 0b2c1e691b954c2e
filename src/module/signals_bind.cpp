// The word-level signals and the lite divergence heuristics.
#include "bind/cls.hpp"
#include "core/compute.hpp"
#include "core/signals.hpp"

namespace lk::py {

namespace {

// Most text functions take two required texts.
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

PyObject* py_lite_score(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_lite_score()", {"premise", "hypothesis"}};
  return two_texts<compute::lite_score>(sig, a, n, kw);
}

PyObject* py_lite_score_batch(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"rust_lite_score_batch()", {"pairs"}};
  return call_function(sig, a, n, kw, [](auto& p) {
    // Every pair converts before any score is computed.
    const auto pairs = arg<std::vector<std::pair<Utf8, Utf8>>>(p[0], "pairs");
    std::vector<double> scores;
    scores.reserve(pairs.size());
    for (const auto& [premise, hypothesis] : pairs) scores.push_back(compute::lite_score(premise, hypothesis));
    return scores;
  });
}

PyObject* py_logical_divergence(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_heuristic_logical_divergence()", {"text_output", "prompt"}};
  return two_texts<compute::heuristic_logical_divergence>(sig, a, n, kw);
}

PyObject* py_factual_divergence(PyObject*, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"rust_heuristic_factual_divergence()", {"context", "text_output"}};
  return two_texts<compute::heuristic_factual_divergence>(sig, a, n, kw);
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
PyMethodDef rust_lite_score_def = function("rust_lite_score", py_lite_score,
    "rust_lite_score(premise, hypothesis)\n--\n\n");
PyMethodDef rust_lite_score_batch_def = function("rust_lite_score_batch", py_lite_score_batch,
    "rust_lite_score_batch(pairs)\n--\n\n");
PyMethodDef rust_heuristic_logical_divergence_def = function("rust_heuristic_logical_divergence",
    py_logical_divergence, "rust_heuristic_logical_divergence(text_output, prompt)\n--\n\n");
PyMethodDef rust_heuristic_factual_divergence_def = function("rust_heuristic_factual_divergence",
    py_factual_divergence, "rust_heuristic_factual_divergence(context, text_output)\n--\n\n");

}  // namespace lk::py
