// Result records of a review and of a supervised token stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lk {

struct CoherenceScore {
  double score = 0.0;
  double h_logical = 0.0;
  double h_factual = 0.0;
  bool approved = false;
  bool warning = false;

  std::string repr() const;
};

struct TokenEvent {
  std::string token;
  double coherence = 0.0;
  double timestamp = 0.0;  // seconds since the start of the stream
  std::int64_t index = 0;
  bool halted = false;
};

struct StreamSession {
  std::vector<std::string> tokens;
  std::vector<TokenEvent> events;
  std::vector<double> coherence_history;
  std::string halt_reason;
  double start_time = 0.0;  // every time of a session is measured from its start
  double end_time = 0.0;
  std::int64_t halt_index = 0;
  bool halted = false;

  // The tokens before the halting one when halted, else all of them, concatenated.
  std::string output() const;
  std::size_t token_count() const noexcept { return tokens.size(); }
  double avg_coherence() const noexcept;
  double min_coherence() const noexcept;
  double duration_ms() const noexcept { return (end_time - start_time) * 1000.0; }
  std::string repr() const;
};

}  // namespace lk
