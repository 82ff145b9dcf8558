// GET requests as the tests send them, and one request on a fresh connection.
//
//   auto r = harness::round_trip(harness::get("/", "Connection: close\r\n"));
//   auto v = harness::round_trip(harness::get_from(link->path, "Mozilla/5.0"));
#pragma once

#include "support/http_client.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvek::harness {

/// The head of a GET, in the order it is written.
struct get_head {
  std::string_view host = "a";
  std::string_view agent = {};  ///< a User-Agent line when not empty
  std::string_view extra = {};  ///< whole header lines, each ending in \r\n
  std::string_view version = "HTTP/1.1";
};
/// "GET `target` VERSION", then Host, User-Agent and the extra lines, then the empty line.
[[nodiscard]] std::string get_request(std::string_view target, const get_head& head = {});
/// A GET under Host `a` with the header lines in `extra`.
[[nodiscard]] std::string get(std::string_view target, std::string_view extra = {},
                              std::string_view version = "HTTP/1.1");

/// A GET under the Host a browser on this machine sends, from the client named
/// `agent`: "curl/..." and "Wget/..." get bare text, a browser the pages.
[[nodiscard]] std::string get_from(std::string_view target, std::string_view agent = "curl/8.0");

/// Sends `request` on a fresh connection to the service and reads one answer;
/// empty when it could not connect or send, or no whole answer came in `timeout`.
[[nodiscard]] std::optional<response> round_trip(std::string_view request, millis timeout = 5s);

}  // namespace tolvek::harness
