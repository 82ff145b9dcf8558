/*
 * Makes random texts that a seeded generator can repeat, and counts pieces in a text.
 */
#include "support/texts.hpp"

namespace tolvek::harness {

std::string mixed_text(std::mt19937_64& rng, std::size_t size, std::string_view plain,
                       std::initializer_list<std::string_view> rare, unsigned one_in) {
  std::string text;
  text.reserve(size + 4);
  while (text.size() < size) {
    const auto draw = rng();
    if (draw % one_in == 0) {
      // One draw decides both whether and which: with one_in 40 and three rare pieces, 1040 is a
      // multiple of 40, and 1040 >> 8 = 4 picks index 1.
      text += rare.begin()[(draw >> 8) % rare.size()];
    } else {
      text += plain[(draw >> 8) % plain.size()];
    }
  }
  return text;
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // Going on after the whole match keeps matches apart: "aa" is found twice in "aaaa", at 0 and 2.
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace tolvek::harness
