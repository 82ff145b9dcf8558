#include "main/server.hpp"
#include "pages/pages.hpp"
#include "store/cache_collapse.hpp"
#include "store/types.hpp"

int main() {
  // A store grown by appends reads faster once its page cache is rebuilt in
  // huge pages; the collapser does that beside the server while it runs.
  const tolvek::store::cache_collapser collapser(tolvek::store::default_store_path);
  return tolvek::main::run([] { return tolvek::http::application(tolvek::pages::make_handlers()); });
}
