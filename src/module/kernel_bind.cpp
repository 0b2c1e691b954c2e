// RustSafetyKernel and RustStreamingKernel.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/callback.hpp"
#include "bind/cls.hpp"
#include "core/kernel.hpp"
#include "module/types_bind.hpp"

namespace lk::py {

PyTypeObject* safety_kernel_type();
PyTypeObject* streaming_kernel_type();

namespace {

using core::SafetyKernel;
using core::StreamingKernel;

// The coherence callback as the kernels' score function. An internal failure around the call
// (the token's `str` could not be built) counts as a failed call: 0.0. KeyboardInterrupt and
// SystemExit still unwind as PyErrSet.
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

TokenList tokens_arg(PyObject* o) {
  TokenList t{arg<std::vector<Utf8>>(o, "tokens"), {}};
  t.views.reserve(t.owners.size());
  for (const Utf8& u : t.owners) t.views.push_back(u.view);
  return t;
}

// Both kernels take only shared borrows, so a callback may call any member of its own kernel.
template <class K>
PyObject* active_flag(PyObject* self, void*) noexcept {
  return get_property<K>(self, [](const K& k) { return k.is_active(); });
}

template <class K>
PyObject* reactivate(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw, const Signature<0>& sig) noexcept {
  return call_method<Shared<K>>(self, sig, a, n, kw, [](K& k, auto&) {
    k.reactivate();
    return Ref::borrow(Py_None);
  });
}

// ---- RustSafetyKernel ---------------------------------------------------------------------

PyObject* safety_new(PyTypeObject* tp, PyObject* args, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"RustSafetyKernel.__new__()", {"hard_limit"}, 0};
  return construct(tp, sig, args, kw, [](auto& p) { return SafetyKernel(arg_or(p[0], "hard_limit", 0.5)); });
}

PyObject* safety_stream_output(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"RustSafetyKernel.stream_output()", {"tokens", "coherence_callback"}};
  return call_method<Shared<SafetyKernel>>(self, sig, a, n, kw, [](SafetyKernel& k, auto& p) {
    const TokenList tokens = tokens_arg(p[0]);
    return k.stream_output(tokens.views, score_with(p[1]));
  });
}

PyObject* safety_emergency_stop(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<0> sig{"RustSafetyKernel.emergency_stop()", {}};
  return call_method<Shared<SafetyKernel>>(self, sig, a, n, kw, [](SafetyKernel& k, auto&) {
    k.emergency_stop();
    return Ref::borrow(Py_None);
  });
}

PyObject* safety_reactivate(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<0> sig{"RustSafetyKernel.reactivate()", {}};
  return reactivate<SafetyKernel>(self, a, n, kw, sig);
}

PyMethodDef safety_methods[] = {
    method("stream_output", safety_stream_output,
           "stream_output($self, tokens, coherence_callback)\n--\n\n"
           "Process tokens with a coherence callback.\n\n"
           "Args:\n"
           "    tokens: List of token strings.\n"
           "    coherence_callback: Callable[[str], float] \u2014 returns score per token.\n\n"
           "Returns:\n"
           "    Assembled output string, or halt message."),
    method("emergency_stop", safety_emergency_stop, "emergency_stop($self)\n--\n\n"),
    method("reactivate", safety_reactivate, "reactivate($self)\n--\n\n"),
    methods_end(),
};

PyGetSetDef safety_properties[] = {
    property("is_active", active_flag<SafetyKernel>),
    properties_end(),
};

PyTypeObject* g_safety_type = nullptr;

// ---- RustStreamingKernel ------------------------------------------------------------------

PyObject* streaming_new(PyTypeObject* tp, PyObject* args, PyObject* kw) noexcept {
  static constexpr Signature<1> sig{"RustStreamingKernel.__new__()", {"config"}, 0};
  return construct(tp, sig, args, kw, [](auto& p) {
    const auto config = arg_or<std::optional<LumivaneConfig>>(p[0], "config", std::nullopt);
    return StreamingKernel(config.value_or(LumivaneConfig{}));
  });
}

PyObject* streaming_stream_tokens(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"RustStreamingKernel.stream_tokens()", {"tokens", "coherence_callback"}};
  return call_method<Shared<StreamingKernel>>(self, sig, a, n, kw, [](StreamingKernel& k, auto& p) {
    const TokenList tokens = tokens_arg(p[0]);
    return to_py(k.stream_tokens(tokens.views, score_with(p[1])));
  });
}

PyObject* streaming_stream_output(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<2> sig{"RustStreamingKernel.stream_output()", {"tokens", "coherence_callback"}};
  return call_method<Shared<StreamingKernel>>(self, sig, a, n, kw, [](StreamingKernel& k, auto& p) {
    const TokenList tokens = tokens_arg(p[0]);
    return k.stream_output(tokens.views, score_with(p[1]));
  });
}

PyObject* streaming_reactivate(PyObject* self, FastArgs a, Py_ssize_t n, PyObject* kw) noexcept {
  static constexpr Signature<0> sig{"RustStreamingKernel.reactivate()", {}};
  return reactivate<StreamingKernel>(self, a, n, kw, sig);
}

PyMethodDef streaming_methods[] = {
    method("stream_tokens", streaming_stream_tokens,
           "stream_tokens($self, tokens, coherence_callback)\n--\n\n"
           "Process tokens with full streaming oversight.\n\n"
           "Returns a `StreamSession` with complete oversight trace."),
    method("stream_output", streaming_stream_output,
           "stream_output($self, tokens, coherence_callback)\n--\n\nBackward-compatible string output."),
    method("reactivate", streaming_reactivate, "reactivate($self)\n--\n\n"),
    methods_end(),
};

PyGetSetDef streaming_properties[] = {
    property("is_active", active_flag<StreamingKernel>),
    properties_end(),
};

PyTypeObject* g_streaming_type = nullptr;

}  // namespace

PyTypeObject* safety_kernel_type() {
  static ClassInfo info = [] {
    auto i = class_info<SafetyKernel>(
        "builtins.RustSafetyKernel",
        "RustSafetyKernel(hard_limit=0.5)\n--\n\nBasic per-token safety kernel exposed to Python.\n\n"
        "Drop-in replacement for `SafetyKernel` from `kernel.py`.");
    i.methods = safety_methods;
    i.getset = safety_properties;
    i.tp_new = safety_new;
    return i;
  }();
  return lazy_type(g_safety_type, info);
}

PyTypeObject* streaming_kernel_type() {
  static ClassInfo info = [] {
    auto i = class_info<StreamingKernel>(
        "builtins.RustStreamingKernel",
        "RustStreamingKernel(config=None)\n--\n\nStreaming safety kernel with sliding window + trend detection.\n\n"
        "Drop-in replacement for `StreamingKernel` from `streaming.py`.");
    i.methods = streaming_methods;
    i.getset = streaming_properties;
    i.tp_new = streaming_new;
    return i;
  }();
  return lazy_type(g_streaming_type, info);
}

}  // namespace lk::py
