// A lazy DFA over code points: states (sets of NFA states in priority order) and their
// transitions are built on first use and kept in a bounded cache per program. Assertions are
// decided when the next character is known, so `^ $ \b` and their kin (Unicode `\b` included)
// never force a slower matcher. A search that keeps filling the cache gives up and the caller
// runs the NFA matchers instead, so the worst case stays O(m·n).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lk::regex::detail {

struct Program;
class DfaCache;

enum class DfaResult : std::uint8_t { Found, NotFound, GaveUp };

// Per-program caches, created empty with the program and filled by searches. A search that
// finds the cache busy (another thread) works with a cache of its own. A flag, not a mutex:
// nobody waits for it, and taking it is on the path of every match.
struct DfaSlots {
  std::atomic<bool> busy{false};
  std::unique_ptr<DfaCache> cache;
  DfaSlots();
  ~DfaSlots();
};

// The end of the leftmost-first match starting in [start, end], scanning text[start, end)
// (assertions see all of text). With `earliest`, any match end (the search stops there).
// `starts_from`, when given, receives a position the match does not start before (at least
// `start`): where the scan last restarted from its idle state ahead of the first match.
DfaResult dfa_find_end(const Program& prog, const unsigned char* p, std::size_t len, std::size_t start, std::size_t end,
                       bool anchored, bool earliest, std::size_t& match_end, std::uint64_t& steps,
                       std::size_t* starts_from = nullptr);

// Over the reversed program: the smallest s >= lo such that text[s, match_end) matches. With
// `earliest`, the first such s met (the largest).
DfaResult dfa_find_start(const Program& reverse, const unsigned char* p, std::size_t len, std::size_t lo,
                         std::size_t match_end, std::size_t& match_start, std::uint64_t& steps, bool earliest = false);

// Marks every pattern of a set program that matches anywhere.
DfaResult dfa_set(const Program& prog, const unsigned char* p, std::size_t len, std::vector<bool>& matched,
                  std::uint64_t& steps);

// Cache resets, searches given up and prefilters dropped on this thread so far (for tests).
struct DfaCounters {
  std::uint64_t resets = 0;
  std::uint64_t give_ups = 0;
  std::uint64_t prefilter_drops = 0;
};
DfaCounters& dfa_counters();

// Cache budget in bytes per program (tests shrink it to force resets and give-ups); returns the
// previous value.
std::size_t set_dfa_cache_limit(std::size_t bytes);

}  // namespace lk::regex::detail
