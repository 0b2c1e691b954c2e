// Calling the caller's Python callables (NLI, knowledge and coherence callbacks).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "bind/ref.hpp"

namespace lk::py {

// What a PanicException escaping the callable means: the scorer resumes the internal failure,
// the kernels count it as a failed call.
enum class OnPanic { resume, absorb };

// Calls cb(*args) with fresh `str` arguments. Returns the result, or an empty Ref when the call
// failed and the failure was absorbed (error cleared). KeyboardInterrupt and SystemExit stay set
// and unwind (PyErrSet), as does a MemoryError while the arguments are built (the callback is
// then not called); a PanicException under OnPanic::resume unwinds as Panic.
Ref call_back(PyObject* cb, std::initializer_list<std::string_view> args, OnPanic on_panic);

// Same rules for a failure pending after the call (converting its result); returns normally
// when the failure was absorbed.
void absorb_failure(OnPanic on_panic);

// The three adapters: their neutral values are 0.5, absent and 0.0.
double nli_adapter(PyObject* cb, std::string_view premise, std::string_view hypothesis);
std::optional<std::string> knowledge_adapter(PyObject* cb, std::string_view query);
double coherence_adapter(PyObject* cb, std::string_view token);

}  // namespace lk::py
