/*
 * Builds the text that reaches callers for each error kind: a fixed prefix naming the kind,
 * followed by the stored detail.
 */
#include "types/lumivane_error.hpp"

namespace lk {

std::string LumivaneError::display() const {
  switch (kind_) {
    case Kind::Coherence: return "coherence error: " + detail_;
    case Kind::KernelHalt: return "kernel halt: " + detail_;
    case Kind::Generator: return "generator error: " + detail_;
    case Kind::Validation: return "validation error: " + detail_;
    case Kind::Nli: return "NLI error: " + detail_;
    case Kind::KnowledgeStore: return "knowledge store error: " + detail_;
    // Timeout is the one kind that ignores the detail and reports the stored millisecond count
    // instead.
    case Kind::Timeout: return "timeout: scoring exceeded " + std::to_string(ms_) + "ms deadline";
    case Kind::Config: return "config error: " + detail_;
    case Kind::Numerical: return "numerical error: " + detail_;
  }
  return detail_;
}

}  // namespace lk
