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

}  // namespace tolvek::store
