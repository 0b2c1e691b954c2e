// The guard's domain error; its display text is what reaches Python (as a ValueError).
#pragma once

#include <cstdint>
#include <string>

namespace lk {

class LumivaneError {
 public:
  enum class Kind { Coherence, KernelHalt, Generator, Validation, Nli, KnowledgeStore, Timeout, Config, Numerical };

  static LumivaneError config(std::string detail) { return {Kind::Config, std::move(detail), 0}; }

  Kind kind() const noexcept { return kind_; }
  std::string display() const;

 private:
  LumivaneError(Kind k, std::string detail, std::uint64_t ms) : kind_(k), detail_(std::move(detail)), ms_(ms) {}
  Kind kind_;
  std::string detail_;
  std::uint64_t ms_;
};

}  // namespace lk
