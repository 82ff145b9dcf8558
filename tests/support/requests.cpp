/*
 * Writes GET requests as raw bytes and sends one on a connection of its own. get and get_from only
 * fill in a get_head and leave the writing to get_request. round_trip sends whatever bytes it is
 * given, so malformed requests can go through it too.
 */
#include "support/requests.hpp"

namespace tolvek::harness {

std::string get_request(std::string_view target, const get_head& head) {
  std::string r = "GET ";
  r.append(target).append(" ").append(head.version).append("\r\nHost: ").append(head.host).append("\r\n");
  if (!head.agent.empty()) r.append("User-Agent: ").append(head.agent).append("\r\n");
  // extra goes in as it stands: if its last line lacked \r\n, the one added here would end that
  // line and the head would have no empty line.
  return r.append(head.extra).append("\r\n");
}

std::string get(std::string_view target, std::string_view extra, std::string_view version) {
  return get_request(target, {.extra = extra, .version = version});
}

std::string get_from(std::string_view target, std::string_view agent) {
  return get_request(target, {.host = service_host, .agent = agent});
}

std::optional<response> round_trip(std::string_view request, millis timeout) {
  auto c = client::connect();
  if (!c || !c->send(request)) return std::nullopt;
  return c->receive_response(timeout);
}

}  // namespace tolvek::harness
