// LumivaneConfig::from_json on any bytes: only ValueError may come out, and its message keeps
// its form (valid UTF-8 for valid UTF-8 input, no library-internal tags).
#include <cstdint>
#include <string_view>

#include "common/errors.hpp"
#include "fuzz.hpp"
#include "types/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lk::fuzz::as_text(data, size);
  try {
    const lk::LumivaneConfig c = lk::LumivaneConfig::from_json(text);
    LK_FUZZ_CHECK(!c.validate());
  } catch (const lk::ValueError& e) {
    const std::string_view m = e.message;
    LK_FUZZ_CHECK(m.rfind("config error: ", 0) == 0);
    // The reader's own tags stay out; the input's excerpt may of course hold anything.
    LK_FUZZ_CHECK(m.find("[json.exception") == std::string_view::npos ||
                  text.find("[json.exception") != std::string_view::npos);
    if (lk::fuzz::valid_utf8(text)) LK_FUZZ_CHECK(lk::fuzz::valid_utf8(m));
    if (m.rfind("config error: JSON parse error: ", 0) == 0)
      LK_FUZZ_CHECK(m.find(" at line ") != std::string_view::npos);
  }
  return 0;
}
