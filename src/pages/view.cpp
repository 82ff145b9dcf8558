#include "cipher/cipher.hpp"
#include "pages/handlers.hpp"
#include "pages/html.hpp"
#include "text/html.hpp"

#include <utility>

namespace tolvek::pages {

bool is_command_line_client(const http::request& req) {
  // A missing or non-text value stands in as "Please ignore", which is no client name.
  const auto agent = req.header_text("user-agent");
  if (!agent) return false;
  // Case-sensitive prefixes: "curl/8" matches, "wget/1" does not.
  return agent->starts_with("curl") || agent->starts_with("Wget");
}

http::answer show_post(const site& files, std::uint64_t givenid, const std::string& password,
                       const http::request& req) {
  // A name too long for the store pass's buffer stays in the file unless the
  // page shows it.
  auto found = store::find_post_to_show(givenid, files.store);
  if (!found) return detail::store_unreadable(found.error());

  if (!*found) {
    std::string page = read_template(files.header_template);
    page.append("Something went wrong. Does the post exist ?");
    return page_answer(200, std::move(page));
  }
  const store::EncryptedPost& post = (*found)->post;
  auto text = cipher::decrypt(post.crypt, password);

  if (is_command_line_client(req)) {
    if (!text) return page_answer(200, "Error decrypting\n");
    text->push_back('\n');
    return page_answer(200, std::move(*text));
  }

  // A failed decryption shows nothing of the post, not even the header.
  if (!text) return page_answer(200, "Could not decrypt your post.");
  if (auto named = (*found)->read_name(); !named) return detail::store_unreadable(named.error());

  constexpr std::string_view intro =
      "\n<b>Save the link to this page ! We will not store it anywhere.</b><br><br>"
      "<i>This page can be also be accessed using curl or wget.</i><hr>\n<h2>";
  constexpr std::string_view after_name = "</h2>\n<i>";
  constexpr std::string_view after_date = "</i><br><br>\n<pre>\n";
  constexpr std::string_view closing = "\n</pre>\n</body>\n</html>";
  const std::size_t rest = intro.size() + post.name.size() + after_name.size() + post.date.size() +
                           after_date.size() + text->size() + closing.size();
  std::string page = read_template(files.header_template, rest);
  page.append(intro);
  text::append_html_escaped(page, post.name);
  page.append(after_name);
  text::append_html_escaped(page, post.date);
  page.append(after_date);
  text::append_html_escaped(page, *text);
  page.append(closing);
  return page_answer(200, std::move(page));
}

}  // namespace tolvek::pages
