// The character encodings of the WHATWG Encoding Standard, looked up by label,
// and their decoders to UTF-8 in fatal mode (no byte order mark handling).
//
//   auto enc = http::encoding_for_label("latin1");        // windows-1252
//   auto text = http::decode_to_utf8(*enc, "\xE9");       // "é", or nullopt when invalid
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::http {

enum class encoding : std::uint8_t {
  utf_8,
  ibm866, iso_8859_2, iso_8859_3, iso_8859_4, iso_8859_5, iso_8859_6, iso_8859_7,
  iso_8859_8, iso_8859_8_i, iso_8859_10, iso_8859_13, iso_8859_14, iso_8859_15,
  iso_8859_16, koi8_r, koi8_u, macintosh, windows_874, windows_1250, windows_1251,
  windows_1252, windows_1253, windows_1254, windows_1255, windows_1256, windows_1257,
  windows_1258, x_mac_cyrillic,
  gbk, gb18030, big5, euc_jp, iso_2022_jp, shift_jis, euc_kr,
  replacement, utf_16be, utf_16le, x_user_defined,
};

/// The encoding of a label (ASCII white space trimmed, letter case ignored), or
/// nullopt for an unknown label. The labels of "replacement" map to it; callers refuse it.
[[nodiscard]] std::optional<encoding> encoding_for_label(std::string_view label) noexcept;

/// The standard's name of the encoding, as the standard writes it ("windows-1252",
/// "UTF-8", "Shift_JIS"); lower-cased, it is one of the encoding's labels.
[[nodiscard]] std::string_view encoding_name(encoding e) noexcept;

/// Decodes `bytes` to UTF-8; nullopt at the first sequence that is not valid in
/// the encoding. A byte order mark is decoded like any other character.
[[nodiscard]] std::optional<std::string> decode_to_utf8(encoding e, std::string_view bytes);

}  // namespace tolvek::http
