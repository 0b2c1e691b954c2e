// RustCoherenceScorer, with the backends that forward to the caller's Python callables.
#include <memory>
#include <optional>
#include <string>

#include "bind/callback.hpp"
#include "bind/cls.hpp"
#include "core/scorer.hpp"
#include "module/types_bind.hpp"

namespace lk::py {

namespace {

// The caller's nli_callback. A callable dropped by the collector counts as a failed call.
class ExternalNli final : public core::NliBackend {
 public:
  explicit ExternalNli(Ref callback) noexcept : callback_(std::move(callback)) {}
  double score(std::string_view premise, std::string_view hypothesis) override {
    return nli_adapter(callback_.get(), premise, hypothesis);
  }
  PyObject* callable() const noexcept { return callback_.get(); }
  void clear() noexcept { callback_.reset(); }

 private:
  Ref callback_;
};

// The caller's knowledge_callback.
class ExternalKnowledge final : public core::GroundTruthStore {
 public:
  explicit ExternalKnowledge(Ref callback) noexcept : callback_(std::move(callback)) {}
  std::optional<std::string> retrieve_context(std::string_view query) override {
    return knowledge_adapter(callback_.get(), query);
  }
  PyObject* callable() const noexcept { return callback_.get(); }
  void clear() noexcept { callback_.reset(); }

 private:
  Ref callback_;
};

struct Scorer {
  // Behind a pointer: the history mutex cannot move, the instance cell needs a movable value.
  std::unique_ptr<core::CoherenceScorer> core;
  // Owned by `core`; kept here for the garbage collector, null for a built-in backend.
  ExternalNli* nli = nullptr;
  ExternalKnowledge* knowledge = nullptr;
};

PyTypeObject* g_scorer_type = nullptr;

PyObject* scorer_new(PyTypeObject* tp, PyObject* args, PyObject* kw) noexcept {
  static constexpr Signature<3> sig{"RustCoherenceScorer.__new__()", {"config", "nli_callback", "knowledge_callback"},
                                    0};
  return construct(tp, sig, args, kw, [](auto& p) {
    const LumivaneConfig config = arg_or<std::optional<LumivaneConfig>>(p[0], "config", std::nullopt)
                                      .value_or(LumivaneConfig{});
    Scorer s;
    std::shared_ptr<core::NliBackend> nli;
    if (p[1] && p[1] != Py_None) {
      auto ext = std::make_shared<ExternalNli>(Ref::borrow(p[1]));
      s.nli = ext.get();
      nli = std::move(ext);
    } else {
      nli = std::make_shared<core::HeuristicNli>();
    }
    std::shared_ptr<core::GroundTruthStore> knowledge;
    if (p[2] && p[2] != Py_None) {
      auto ext = std::make_shared<ExternalKnowledge>(Ref::borrow(p[2]));
      s.knowledge = ext.get();
      knowledge = std::move(ext);
    } else {
      knowledge = std::make_shared<core::InMemoryKnowledge>();
    }
    s.core = std::make_unique<core::CoherenceScorer>(config, std::move(nli), std::move(knowledge));
    return s;
  });
}

// ---- methods ------------------------------------------------------------------------------

PyObject* scorer_review(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"RustCoherenceScorer.review()", {"prompt", "action"}};
  return call_method<Shared<Scorer>>(self, sig, a, n, kw, [](Scorer& s, auto& p) {
    const auto prompt = arg<Utf8>(p[0], "prompt");
    const auto action = arg<Utf8>(p[1], "action");
    const auto [approved, score] = s.core->review(prompt, action);
    Ref flag = to_py(approved);
    Ref record = to_py(score);
    return make_tuple({flag.release(), record.release()});
  });
}

PyObject* scorer_compute_divergence(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"RustCoherenceScorer.compute_divergence()", {"prompt", "action"}};
  return call_method<Shared<Scorer>>(self, sig, a, n, kw, [](Scorer& s, auto& p) {
    const auto prompt = arg<Utf8>(p[0], "prompt");
    const auto action = arg<Utf8>(p[1], "action");
    return s.core->compute_divergence(prompt, action);
  });
}

PyObject* scorer_logical(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"RustCoherenceScorer.calculate_logical_divergence()", {"prompt", "text_output"}};
  return call_method<Shared<Scorer>>(self, sig, a, n, kw, [](Scorer& s, auto& p) {
    const auto prompt = arg<Utf8>(p[0], "prompt");
    const auto output = arg<Utf8>(p[1], "text_output");
    return s.core->calculate_logical_divergence(prompt, output);
  });
}

PyObject* scorer_factual(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"RustCoherenceScorer.calculate_factual_divergence()", {"prompt", "text_output"}};
  return call_method<Shared<Scorer>>(self, sig, a, n, kw, [](Scorer& s, auto& p) {
    const auto prompt = arg<Utf8>(p[0], "prompt");
    const auto output = arg<Utf8>(p[1], "text_output");
    return s.core->calculate_factual_divergence(prompt, output);
  });
}

// ---- properties ---------------------------------------------------------------------------

PyObject* scorer_get_threshold(PyObject* self, void*) noexcept {
  return get_property<Scorer>(self, [](const Scorer& s) { return s.core->threshold(); });
}
int scorer_set_threshold(PyObject* self, PyObject* value, void*) noexcept {
  return set_property<Scorer, double>(self, value, [](Scorer& s, double v) { s.core->set_threshold(v); });
}
PyObject* scorer_get_soft_limit(PyObject* self, void*) noexcept {
  return get_property<Scorer>(self, [](const Scorer& s) { return s.core->soft_limit(); });
}
int scorer_set_soft_limit(PyObject* self, PyObject* value, void*) noexcept {
  return set_property<Scorer, double>(self, value, [](Scorer& s, double v) { s.core->set_soft_limit(v); });
}
PyObject* scorer_history_len(PyObject* self, void*) noexcept {
  return get_property<Scorer>(self, [](const Scorer& s) { return static_cast<std::uint64_t>(s.core->history_len()); });
}
PyObject* scorer_use_nli(PyObject* self, void*) noexcept {
  return get_property<Scorer>(self, [](const Scorer&) { return true; });
}

// ---- garbage collection -------------------------------------------------------------------

// The scorer owns its callables, and a callable may refer back to the scorer.
int scorer_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  const Scorer& s = cell<Scorer>(self)->value();
  if (s.nli) Py_VISIT(s.nli->callable());
  if (s.knowledge) Py_VISIT(s.knowledge->callable());
  return 0;
}

int scorer_clear(PyObject* self) noexcept {
  Scorer& s = cell<Scorer>(self)->value();
  if (s.nli) s.nli->clear();
  if (s.knowledge) s.knowledge->clear();
  return 0;
}

PyMethodDef scorer_methods[] = {
    method("review", scorer_review,
           "review($self, prompt, action)\n--\n\nScore an action and decide whether to approve it.\n\n"
           "Returns: tuple(approved: bool, score: CoherenceScore)"),
    method("compute_divergence", scorer_compute_divergence,
           "compute_divergence($self, prompt, action)\n--\n\nCompute composite divergence (lower is better)."),
    method("calculate_logical_divergence", scorer_logical,
           "calculate_logical_divergence($self, prompt, text_output)\n--\n\nLogical divergence via NLI."),
    method("calculate_factual_divergence", scorer_factual,
           "calculate_factual_divergence($self, prompt, text_output)\n--\n\nFactual divergence via ground truth store."),
    methods_end(),
};

PyGetSetDef scorer_properties[] = {
    property("history_len", scorer_history_len),
    property("threshold", scorer_get_threshold, scorer_set_threshold),
    property("soft_limit", scorer_get_soft_limit, scorer_set_soft_limit),
    property("use_nli", scorer_use_nli),
    properties_end(),
};

}  // namespace

PyTypeObject* coherence_scorer_type() {
  static ClassInfo info = [] {
    auto i = class_info<Scorer>(
        "builtins.RustCoherenceScorer",
        "RustCoherenceScorer(config=None, nli_callback=None, knowledge_callback=None)\n--\n\n"
        "Dual-entropy coherence scorer exposed to Python.\n\n"
        "Drop-in replacement for `CoherenceScorer` from `scorer.py`.\n\n"
        "The NLI and knowledge callbacks are Python callables, called across the module boundary\n"
        "on every invocation; the rest of the scoring runs natively.");
    i.methods = scorer_methods;
    i.getset = scorer_properties;
    i.tp_new = scorer_new;
    i.traverse = scorer_traverse;
    i.clear = scorer_clear;
    return i;
  }();
  return lazy_type(g_scorer_type, info);
}

}  // namespace lk::py
