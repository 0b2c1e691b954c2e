/*
 * Answers queries from a fixed, ordered fact table. retrieve_context lower-cases the query once
 * and hands it to retrieve_lowered. That function walks the facts in table order and joins each
 * matching fact as "key is value", with "; " between facts.
 */
#include "core/knowledge.hpp"

#include "common/text.hpp"

namespace lk::core {

InMemoryKnowledge::InMemoryKnowledge()
    : facts_{
          {"sky color", "blue"},
          {"system layers", "16"},
          {"sec metric", "sustainable ethical coherence"},
          {"lumivane limit", "entropy threshold"},
      } {}

std::optional<std::string> InMemoryKnowledge::retrieve_context(std::string_view query) {
  return retrieve_lowered(text::to_lower(query));
}

std::optional<std::string> InMemoryKnowledge::retrieve_lowered(std::string_view q) const {
  std::string out;
  bool any = false;
  for (const Fact& f : facts_) {
    bool hit = false;
    // Keys are matched as written, not lower-cased.
    text::for_each_word(f.key, [&](std::string_view w) { hit = hit || text::contains(q, w); });
    if (!hit) continue;
    if (any) out += "; ";
    out += f.key;
    out += " is ";
    out += f.value;
    any = true;
  }
  // No matching fact gives nullopt, not an empty string, so callers can tell the two apart.
  if (!any) return std::nullopt;
  return out;
}

}  // namespace lk::core
