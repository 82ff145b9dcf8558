// The three route handlers and the pages they build.
//
//   http::application app(pages::make_handlers("./Files"));
#pragma once

#include "http/router.hpp"

#include <filesystem>

namespace tolvek::pages {

/// A fresh set of handlers, with a random generator of its own, serving the
/// templates and the store under `files_dir`.
[[nodiscard]] http::handlers make_handlers(const std::filesystem::path& files_dir = "./Files");

}  // namespace tolvek::pages
