// The three handlers as plain functions of the files they serve, so tests can
// call them with a directory of their own and a known random source.
//
//   const pages::site files = pages::site::under("./Files");
//   pages::random_words rng;
//   http::answer a = pages::post_index(files, rng, form, req);
#pragma once

#include "http/answer.hpp"
#include "http/post.hpp"
#include "http/request.hpp"
#include "pages/random.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek::pages {

/// Where the templates and the store of one service live.
struct site {
  std::filesystem::path index_template;
  std::filesystem::path header_template;
  std::filesystem::path store;

  [[nodiscard]] static site under(const std::filesystem::path& files_dir);
};

/// The most of an index page held in memory; a larger page is sent as this
/// much and a rest made from the store a window at a time while it is
/// written, so that a client that stops reading holds little. A page up to
/// this size (some 14,000 short posts) is made in one pass over the store; a
/// larger one costs a second pass for its rest.
inline constexpr std::size_t index_kept_bytes = std::size_t{1} << 20;

/// GET /: the index template, the latest-posts table, the closing tags.
[[nodiscard]] http::answer get_index(const site& files);

/// POST /: stores the form encrypted under a fresh password and answers with its link.
[[nodiscard]] http::answer post_index(const site& files, random_words& rng, const http::Post& form,
                                      const http::request& req);

/// GET /decrypt/{givenid}/{password}: the post as a page, or as bare text for curl and Wget.
[[nodiscard]] http::answer show_post(const site& files, std::uint64_t givenid, const std::string& password,
                                     const http::request& req);

/// `when` in the process's local time zone as "%d/%m/%Y@%H:%M:%S".
[[nodiscard]] std::string local_date_text(std::time_t when);

/// True when the request's user-agent text begins with "curl" or "Wget".
[[nodiscard]] bool is_command_line_client(const http::request& req);

/// An answer with a page or a text of the handlers' own: they set no content type.
[[nodiscard]] inline http::answer page_answer(unsigned status, std::string body) {
  return http::answer{status, std::move(body), {}};
}

namespace detail {

/// The answer to a request that needs the store when the store cannot be read,
/// after telling the operator which line is at fault.
[[nodiscard]] http::answer store_unreadable(const store::store_error& error);

}  // namespace detail

}  // namespace tolvek::pages
