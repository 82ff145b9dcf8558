#include "main/server.hpp"
#include "pages/pages.hpp"

int main() {
  return tolvek::main::run([] { return tolvek::http::application(tolvek::pages::make_handlers()); });
}
