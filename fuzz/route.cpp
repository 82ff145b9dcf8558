// Routing of a method and a request target, the path decoding helpers and
// parse_u64, each against a reference reading written from scratch (see
// route_check.hpp for the routing rules).
//
// Input: one byte choosing the method, then the target.
#include "route_check.hpp"

#include "http/router.hpp"
#include "http/url.hpp"
#include "text/utf8.hpp"

#include <boost/beast/http/verb.hpp>

#include <charconv>

namespace {

using boost::beast::http::verb;

constexpr verb methods[] = {verb::get, verb::post, verb::head, verb::put, verb::delete_, verb::options, verb::unknown};

// parse_u64 takes a decoded segment; std::from_chars is a second reading of the
// digits, the optional "+" aside.
void check_parse_u64(std::string_view s) {
  const auto got = tolvek::http::parse_u64(s);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  const bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                     digits.front() >= '0' && digits.front() <= '9';
  fuzz::check(got.has_value() == whole, "parse_u64 accepts what from_chars reads whole");
  if (got) fuzz::check(*got == v, "parse_u64 value matches from_chars");
}

void check_url_helpers(std::string_view s) {
  const std::string segment = tolvek::http::path_segment(s);
  fuzz::check(segment == fuzz::repair_utf8(fuzz::percent_decode(s, false)), "path_segment matches the reference");

  std::string spaced(s);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  const std::string component = tolvek::http::form_component(s);
  fuzz::check(component == fuzz::repair_utf8(fuzz::percent_decode(spaced, false)),
              "form_component matches the reference");

  std::string repaired(s);
  tolvek::text::make_valid_utf8(repaired);
  fuzz::check(repaired == fuzz::repair_utf8(s), "make_valid_utf8 matches the reference");
  fuzz::check(tolvek::http::percent_decode(s, true) == fuzz::percent_decode(s, true), "partial decoding");
  fuzz::check(tolvek::http::percent_decode(s, false) == fuzz::percent_decode(s, false), "full decoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const verb method = methods[data[0] % std::size(methods)];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::check_route(method, text);
  check_parse_u64(text);
  check_url_helpers(text);
  return 0;
}
