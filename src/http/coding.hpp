// Streaming decoders for the content codings of request bodies: gzip and deflate
// (the zlib format) through zlib, br through libbrotli, zstd through libzstd.
// Output leaves a decoder in chunks of at most decode_chunk_size bytes, so the
// caller can refuse a body that expands too far before it is all in memory.
//
//   auto dec = http::make_decoder(http::coding_for_header(" GZIP "));
//   std::string out;
//   auto keep = [&](std::string_view chunk) { out.append(chunk); return out.size() < cap; };
//   if (auto ok = dec->feed(piece, keep); !ok) return describe(ok.error());
//   if (auto ok = dec->finish(); !ok) return describe(ok.error());   // stream must be complete
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolvek::http {

enum class content_coding : std::uint8_t {
  identity,  ///< the body as sent; also every value we do not decode
  gzip,
  deflate,  ///< the zlib format (RFC 1950), not raw deflate
  br,
  zstd,
};

/// The coding a Content-Encoding value selects: white space (space, tab) trimmed,
/// letter case ignored. "identity", a list of codings and any unknown value give identity.
[[nodiscard]] content_coding coding_for_header(std::string_view value) noexcept;

/// How the coding is named in descriptions: "gzip", "deflate", "brotli", "zstd", "identity".
[[nodiscard]] std::string_view coding_name(content_coding c) noexcept;

/// Largest piece of output a decoder hands over at once.
inline constexpr std::size_t decode_chunk_size = 64 * 1024;

/// zstd frames that need a larger window are refused rather than given the memory
/// (8 MiB, the ceiling HTTP sets for the zstd content coding).
inline constexpr int zstd_window_log_max = 23;

enum class decode_fault : std::uint8_t {
  corrupt,        ///< the data is not valid in the coding
  truncated,      ///< the body ended before the end of the coded stream
  trailing_data,  ///< bytes follow the end of the coded stream
  window_too_large,  ///< a zstd frame asks for more than zstd_window_log_max
  out_of_memory,
};

struct decode_error {
  content_coding coding = content_coding::identity;
  decode_fault fault = decode_fault::corrupt;
};

/// A plain description of the fault, without a final full stop: "corrupt gzip data".
[[nodiscard]] std::string describe(const decode_error& e);

/// Where decoded chunks go: a callable taking std::string_view and returning
/// false to stop the decoding. It refers to the callable without owning it, so
/// the callable must outlive the call it is passed to (a lambda argument does).
class chunk_sink {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, chunk_sink>)
  chunk_sink(F&& f) noexcept  // NOLINT(google-explicit-constructor): used like a function argument
      : object_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, std::string_view chunk) {
          return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(o))(chunk));
        }) {}

  bool operator()(std::string_view chunk) const { return call_(object_, chunk); }

 private:
  void* object_;
  bool (*call_)(void*, std::string_view);
};

class decoder {
 public:
  virtual ~decoder() = default;

  /// Decodes all of `in`, handing each chunk of output to `out`. Returns success
  /// early, leaving input unread, once `out` returns false; the decoder is then
  /// spent. Fails at the first fault in the data.
  [[nodiscard]] virtual std::expected<void, decode_error> feed(std::string_view in, chunk_sink out) = 0;

  /// The body has ended: fails with decode_fault::truncated unless the coded
  /// stream was complete. All output has already gone out through feed().
  [[nodiscard]] virtual std::expected<void, decode_error> finish() = 0;
};

/// A new decoder for `c`, or nullptr for identity (nothing to decode). Fails only
/// when the library cannot set up its state.
[[nodiscard]] std::expected<std::unique_ptr<decoder>, decode_error> make_decoder(content_coding c);

}  // namespace tolvek::http
