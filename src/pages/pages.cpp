#include "pages/pages.hpp"

#include "pages/handlers.hpp"
#include "sys/calls.hpp"

#include <memory>

namespace tolvek::pages {

site site::under(const std::filesystem::path& files_dir) {
  return site{files_dir / "index.html", files_dir / "header.html", files_dir / "posts.json"};
}

namespace detail {

http::answer store_unreadable(const store::store_error& error) {
  std::string line = "Could not read the post store, got ";
  line.append(error.description);
  line.push_back('\n');
  sys::write_error_line(line);
  // With no descriptor left the store was never opened: it is not at fault.
  if (error.out_of_descriptors) {
    return http::text_answer(500, "The service is short of resources right now. Please try again in a moment.");
  }
  return http::text_answer(500, "The post store cannot be read. The operator has been told.");
}

}  // namespace detail

http::handlers make_handlers(const std::filesystem::path& files_dir) {
  const auto files = std::make_shared<const site>(site::under(files_dir));
  // The handlers are built once per worker thread, so this generator is only
  // ever drawn from on that thread.
  const auto rng = std::make_shared<random_words>();
  return http::handlers{
      [files] { return get_index(*files); },
      [files, rng](const http::Post& form, const http::request& req) { return post_index(*files, *rng, form, req); },
      [files](std::uint64_t givenid, const std::string& password, const http::request& req) {
        return show_post(*files, givenid, password, req);
      },
  };
}

}  // namespace tolvek::pages
