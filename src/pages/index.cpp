#include "pages/handlers.hpp"
#include "pages/html.hpp"
#include "store/paged_table.hpp"

#include <memory>
#include <utility>

namespace tolvek::pages {
namespace {

/// The part of a large index page after what it keeps in memory.
class index_rest final : public http::body_rest {
 public:
  explicit index_rest(std::unique_ptr<store::table_rest> rest) : rest_(std::move(rest)) {}
  [[nodiscard]] std::size_t size() const noexcept override { return rest_->size(); }
  [[nodiscard]] std::expected<std::string_view, std::string> next() override {
    auto piece = rest_->next();
    if (!piece) return std::unexpected(std::move(piece.error().description));
    return *piece;
  }
  [[nodiscard]] std::size_t held_bytes() const noexcept override { return rest_->held_bytes(); }

 private:
  std::unique_ptr<store::table_rest> rest_;
};

}  // namespace

http::answer get_index(const site& files) {
  constexpr std::string_view closing = "\n</body>\n</html>";
  // The table is written straight after the template; a page larger than
  // index_kept_bytes keeps that much and makes the rest while it is sent.
  auto page = store::page_posts_table(read_template(files.index_template), closing, index_kept_bytes, files.store);
  if (!page) return detail::store_unreadable(page.error());
  if (page->rest) {
    // Held until the answer is written: a long template may have left the
    // string with room to spare.
    page->page.shrink_to_fit();
  }
  http::answer a = page_answer(200, std::move(page->page));
  if (page->rest) a.rest = std::make_shared<index_rest>(std::move(page->rest));
  return a;
}

}  // namespace tolvek::pages
