// One stored post and its line in the store file.
//
//   std::string line;
//   store::append_line(line, store::EncryptedPost{"Ann", crypt, "05/03/2024@14:07:09", 42});
//   // line == "{\"name\":\"Ann\",\"crypt\":\"...\",\"date\":\"05/03/2024@14:07:09\",\"id\":42}\n"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvek::store {

/// Field order is binding: it is the member order of every written line and the
/// element order of the array form that readers accept.
struct EncryptedPost {
  std::string name;
  std::string crypt;
  std::string date;
  std::uint64_t id = 0;

  friend bool operator==(const EncryptedPost&, const EncryptedPost&) = default;
};

/// A record seen during a pass over the store; the views stay valid only for the
/// duration of the callback that receives it.
struct post_view {
  std::string_view name;
  std::string_view crypt;
  std::string_view date;
  std::uint64_t id = 0;

  [[nodiscard]] EncryptedPost to_post() const { return {std::string(name), std::string(crypt), std::string(date), id}; }
};

/// Appends the record's compact JSON line, with its final line feed, to `out`.
void append_line(std::string& out, const post_view& post);
void append_line(std::string& out, const EncryptedPost& post);

/// The same line in three steps, for a caller that writes the crypt text straight
/// into it: append_line_start writes what comes before the crypt text,
/// append_line_end what comes after it. The caller appends the crypt text in
/// between as it stands, so it must hold nothing that JSON escapes (Base64 never does).
///
///   append_line_start(line, name);
///   cipher::append_encrypted(line, content, password);
///   append_line_end(line, date, id);
void append_line_start(std::string& out, std::string_view name);
void append_line_end(std::string& out, std::string_view date, std::uint64_t id);

}  // namespace tolvek::store
