// RustSafetyKernel and RustStreamingKernel.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/callback.hpp"
#include "bind/def.hpp"
#include "core/kernel.hpp"
#include "module/types_bind.hpp"

namespace lk::py {

namespace {

using core::SafetyKernel;
using core::StreamingKernel;

// The coherence callback as the kernels' score function. An internal failure around the call
// counts as a failed call: 0.0. KeyboardInterrupt, SystemExit and running out of memory for the
// token's `str` unwind as PyErrSet, before the token is scored.
core::ScoreFn score_with(PyObject* callback) {
  return [callback](std::string_view token) -> double {
    try {
      return coherence_adapter(callback, token);
    } catch (const Panic& p) {
      PyErr_Clear();
      std::fprintf(stderr, "lumivane_kernel: internal failure: %s\n", p.message.c_str());
      return 0.0;
    }
  };
}

// The tokens as views into their `str` objects, which `owners` keeps alive: converted in full
// before the first callback, and immutable, so the caller's list may change underneath.
struct TokenList {
  std::vector<Utf8> owners;
  std::vector<std::string_view> views;
};

}  // namespace

template <>
struct Conv<TokenList> {
  static TokenList from(PyObject* o) {
    TokenList t{Conv<std::vector<Utf8>>::from(o), {}};
    t.views.reserve(t.owners.size());
    for (const Utf8& u : t.owners) t.views.push_back(u.view);
    return t;
  }
};

namespace {

// Both kernels take only shared borrows, so a callback may call any member of its own kernel.
const Binding kernel_bindings[] = {
    klass<SafetyKernel>("RustSafetyKernel",
                        "Basic per-token safety kernel exposed to Python.\n\n"
                        "Drop-in replacement for `SafetyKernel` from `kernel.py`.",
                        {
                            init({{"hard_limit", 0.5}}, [](double hard_limit) { return SafetyKernel(hard_limit); }),
                            method("stream_output", {"tokens", "coherence_callback"},
                                   "Process tokens with a coherence callback.\n\n"
                                   "Args:\n"
                                   "    tokens: List of token strings.\n"
                                   "    coherence_callback: Callable[[str], float] \u2014 returns score per token.\n\n"
                                   "Returns:\n"
                                   "    Assembled output string, or halt message.",
                                   [](const SafetyKernel& k, const TokenList& tokens, PyObject* callback) {
                                     return k.stream_output(tokens.views, score_with(callback));
                                   }),
                            method("emergency_stop", {}, "", [](const SafetyKernel& k) { k.emergency_stop(); }),
                            method("reactivate", {}, "", [](const SafetyKernel& k) { k.reactivate(); }),
                            prop_ro("is_active", "", [](const SafetyKernel& k) { return k.is_active(); }),
                        }),
    klass<StreamingKernel>(
        "RustStreamingKernel",
        "Streaming safety kernel with sliding window + trend detection.\n\n"
        "Drop-in replacement for `StreamingKernel` from `streaming.py`.",
        {
            init({{"config", none}},
                 [](const std::optional<LumivaneConfig>& config) {
                   return StreamingKernel(config.value_or(LumivaneConfig{}));
                 }),
            method("stream_tokens", {"tokens", "coherence_callback"},
                   "Process tokens with full streaming oversight.\n\n"
                   "Returns a `StreamSession` with complete oversight trace.",
                   [](const StreamingKernel& k, const TokenList& tokens, PyObject* callback) {
                     return to_py(k.stream_tokens(tokens.views, score_with(callback)));
                   }),
            method("stream_output", {"tokens", "coherence_callback"}, "Backward-compatible string output.",
                   [](const StreamingKernel& k, const TokenList& tokens, PyObject* callback) {
                     return k.stream_output(tokens.views, score_with(callback));
                   }),
            method("reactivate", {}, "", [](const StreamingKernel& k) { k.reactivate(); }),
            prop_ro("is_active", "", [](const StreamingKernel& k) { return k.is_active(); }),
        }),
};

}  // namespace

}  // namespace lk::py
