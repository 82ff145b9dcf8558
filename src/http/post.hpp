// The submitted form of POST /, as the form extraction decodes it.
#pragma once

#include <string>

namespace tolvek::http {

/// Both fields are required; either may be empty. Declaration order decides
/// which missing field is reported first.
struct Post {
  std::string content;
  std::string name;

  friend bool operator==(const Post&, const Post&) = default;
};

}  // namespace tolvek::http
