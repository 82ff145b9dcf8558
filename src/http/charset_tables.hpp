// The decoding tables of the legacy encodings, defined in charset_tables.cpp, which
// tools/charset/gen_tables.mjs generates. Only charset.cpp reads them.
//
//   char16_t cp = detail::euc_kr_table[(lead - 0x81) * 190 + trail - 0x41];  // 0: no code point
#pragma once

#include <array>
#include <cstdint>

namespace tolvek::http::detail {

/// Bytes 0x80 to 0xFF of each single-byte encoding, from ibm866 to x-mac-cyrillic in the
/// order of http::encoding; 0 where a byte has no code point.
extern const std::array<std::array<char16_t, 128>, 28> single_byte_tables;

// The indexes of the multi-byte encodings by pointer; 0 where a pointer has no code point.
extern const std::array<char16_t, 11280> jis0208_table;  ///< pointers 8836..10715 stay empty
extern const std::array<char16_t, 8836> jis0212_table;
extern const std::array<char16_t, 23940> euc_kr_table;
extern const std::array<char16_t, 23940> gb18030_table;
extern const std::array<char32_t, 19782> big5_table;  ///< some entries lie beyond the BMP

/// Where a run of consecutive code points starts in the four-byte gb18030 mapping below
/// pointer 39420; sorted by pointer.
struct gb18030_range {
  std::uint32_t pointer;
  char32_t code_point;
};
extern const std::array<gb18030_range, 208> gb18030_ranges;

}  // namespace tolvek::http::detail
