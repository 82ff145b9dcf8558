#include "pages/handlers.hpp"
#include "pages/html.hpp"

#include <utility>

namespace tolvek::pages {

http::answer get_index(const site& files) {
  constexpr std::string_view closing = "\n</body>\n</html>";
  auto table = store::get_posts_table(files.store);
  if (!table) return detail::store_unreadable(table.error());
  // The template is read into a string that already has room for the rest of
  // the page, so the page is built without a second allocation.
  std::string page = read_template(files.index_template, table->size() + closing.size());
  page.append(*table);
  page.append(closing);
  return page_answer(200, std::move(page));
}

}  // namespace tolvek::pages
