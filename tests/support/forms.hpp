// The service's form posts as a client sends them, and the link that the
// submission page ends with.
//
//   c->send(harness::form_post("me", "some text"));
//   auto link = harness::find_link(c->receive_response()->body);
//   c->send("GET " + link->path + " HTTP/1.1\r\nHost: x\r\n\r\n");
#pragma once

#include "support/http_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek::harness {

/// "name=...&content=..." with every byte but ASCII letters and digits percent-escaped.
[[nodiscard]] std::string form_body(std::string_view name, std::string_view content);
/// A whole POST / carrying that form under Host `host`; `extra` holds whole
/// header lines, each ending in \r\n.
[[nodiscard]] std::string form_post(std::string_view name, std::string_view content,
                                    std::string_view host = service_host, std::string_view extra = {});

/// The link at the end of a submission page.
struct post_link {
  std::string host;  ///< the Host value the link begins with, after "http://"
  std::uint64_t id = 0;
  std::string password;
  std::string path;  ///< "/decrypt/<id>/<password>"
};
/// The link that ends `page`; empty when the page ends in anything else.
[[nodiscard]] std::optional<post_link> find_link(std::string_view page);

}  // namespace tolvek::harness
