#include "pages/handlers.hpp"
#include "pages/html.hpp"

#include <utility>

namespace tolvek::pages {

http::answer get_index(const site& files) {
  constexpr std::string_view closing = "\n</body>\n</html>";
  // The table is written straight after the template, into one buffer.
  auto page = store::append_posts_table(read_template(files.index_template), files.store);
  if (!page) return detail::store_unreadable(page.error());
  page->append(closing);
  return page_answer(200, std::move(*page));
}

}  // namespace tolvek::pages
