// Extraction of the POST / body into a Post. A pure function of the request's
// header fields and the body pieces as they arrive, so it runs without a socket:
//
//   auto reader = http::form_reader::start(req, content_length, http::form_body_limit);
//   if (!reader) return send(reader.error());          // before any body byte is read
//   for (each raw piece) if (auto ok = reader->feed(piece); !ok) return send(ok.error());
//   auto post = reader->finish();                      // Post, or the error answer
#pragma once

#include "http/answer.hpp"
#include "http/post.hpp"
#include "http/request.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::http {

/// A content-coded body is refused once its coded bytes pass this many times
/// the decoded limit: no honest compression of a form within the limit comes
/// near it, and it stops bodies that decode to nothing (empty gzip members,
/// skippable zstd frames) from being read without end.
inline constexpr std::size_t coded_body_factor = 2;

class form_reader {
 public:
  /// Checks the media type, the charset and the declared length, and picks the
  /// decoder of the content coding. Fails with the error answer to send.
  [[nodiscard]] static std::expected<form_reader, answer> start(const request& req,
                                                                std::optional<std::uint64_t> content_length,
                                                                std::size_t limit);

  /// Adds one piece of the body as it came off the wire (still content-coded).
  /// Fails with 413 once the decoded bytes would pass the limit, or the coded
  /// bytes coded_body_factor times the limit; or with the reading-payload
  /// answer when the coded data is corrupt.
  [[nodiscard]] std::expected<void, answer> feed(std::string_view raw);

  /// An upper bound of the memory the reader holds once `raw` more bytes have
  /// been fed: its body buffer as it will have grown, or for a coded body,
  /// whose expansion is unknown, the whole limit.
  [[nodiscard]] std::size_t memory_after(std::size_t raw) const noexcept;

  /// The body ended: flushes the decoder, converts the charset and parses the form.
  /// Called once: the body's buffer goes into the Post as its content.
  [[nodiscard]] std::expected<Post, answer> finish();

  /// Hands the content of a Post that is done with back for the next body
  /// read on this thread: a large content's buffer is the body's it came from.
  static void recycle(std::string&& buffer) noexcept;

  /// The answer for a body that could not be read to its end (the connection
  /// ended early, say); `description` names the fault.
  [[nodiscard]] static answer read_failure(std::string_view description);

  form_reader(form_reader&&) noexcept;
  form_reader& operator=(form_reader&&) noexcept;
  ~form_reader();

 private:
  struct state;
  explicit form_reader(std::unique_ptr<state> s) noexcept;
  std::unique_ptr<state> state_;
};

}  // namespace tolvek::http
