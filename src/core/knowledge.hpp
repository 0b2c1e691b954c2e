// Ground-truth stores: where the coherence scorer looks up context for a prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lk::core {

// The context known for a query, or nothing. May be entered again while a call is running.
class GroundTruthStore {
 public:
  virtual ~GroundTruthStore() = default;
  virtual std::optional<std::string> retrieve_context(std::string_view query) = 0;
};

// A small fixed fact table. A fact matches when any word of its key occurs anywhere in the
// lower-cased query, even inside another word ("sec" in "second").
class InMemoryKnowledge final : public GroundTruthStore {
 public:
  struct Fact {
    std::string key;
    std::string value;
  };

  InMemoryKnowledge();  // the default facts
  std::optional<std::string> retrieve_context(std::string_view query) override;
  // The same for a query already lower-cased.
  std::optional<std::string> retrieve_lowered(std::string_view query) const;

 private:
  // Searched in this order, so that a query matching several facts reads the same in every
  // process.
  std::vector<Fact> facts_;
};

}  // namespace lk::core
