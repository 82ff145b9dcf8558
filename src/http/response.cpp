#include "http/response.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>

namespace tolvek::http {
namespace {

constexpr std::size_t fixdate_size = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

void put2(char* at, unsigned v) noexcept {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
}

// Formats with fixed name tables and integer calendar arithmetic (days to
// civil date, proleptic Gregorian), so neither the locale nor the time-zone
// lock of the C library is involved. Times outside years 1970..9999 are
// clamped into that range, which keeps the year at four digits.
std::array<char, fixdate_size> format_fixdate(std::time_t t) noexcept {
  static constexpr char days[7][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr std::int64_t last = 253402300799;  // 9999-12-31T23:59:59Z
  std::int64_t secs = static_cast<std::int64_t>(t);
  if (secs < 0) secs = 0;
  if (secs > last) secs = last;

  const std::int64_t day_count = secs / 86400;
  const auto sod = static_cast<unsigned>(secs % 86400);

  // Civil date from days since 1970-01-01, in eras of 400 years starting on 1 March.
  const std::int64_t z = day_count + 719468;
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const auto year = static_cast<unsigned>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0));

  std::array<char, fixdate_size> out{};
  const char* wd = days[day_count % 7];
  const char* mn = months[month - 1];
  char* p = out.data();
  p[0] = wd[0]; p[1] = wd[1]; p[2] = wd[2]; p[3] = ','; p[4] = ' ';
  put2(p + 5, day);
  p[7] = ' ';
  p[8] = mn[0]; p[9] = mn[1]; p[10] = mn[2]; p[11] = ' ';
  put2(p + 12, year / 100);
  put2(p + 14, year % 100);
  p[16] = ' ';
  put2(p + 17, sod / 3600);
  p[19] = ':';
  put2(p + 20, sod / 60 % 60);
  p[22] = ':';
  put2(p + 23, sod % 60);
  p[25] = ' '; p[26] = 'G'; p[27] = 'M'; p[28] = 'T';
  return out;
}

}  // namespace

std::string_view reason_phrase(unsigned status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};  // the reason phrase may be empty
  }
}

// Header order: content-length, date, connection, content-type. Nothing else
// is written, no server header either.
void append_head(std::string& out, const answer& a, std::size_t body_size, unsigned version,
                 connection_header conn, std::string_view date) {
  char status[16];
  const auto status_end = std::to_chars(status, status + sizeof status, a.status).ptr;
  char length[24];
  const auto length_end = std::to_chars(length, length + sizeof length, body_size).ptr;
  const std::string_view reason = reason_phrase(a.status);
  std::string_view connection;
  if (conn == connection_header::close) connection = "connection: close\r\n";
  if (conn == connection_header::keep_alive) connection = "connection: keep-alive\r\n";

  // One reservation for the whole head, so the appends below do not reallocate:
  // the fixed texts, the two numbers and the connection line stay under 128 bytes.
  out.reserve(out.size() + 128 + reason.size() + date.size() + a.content_type.size());

  // Only HTTP/1.0 and HTTP/1.1 reach the application; anything else is answered as 1.1.
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out.append(status, status_end);
  out += ' ';
  out += reason;
  out += "\r\ncontent-length: ";
  out.append(length, length_end);
  out += "\r\ndate: ";
  out += date;
  out += "\r\n";
  out += connection;
  if (!a.content_type.empty()) {
    out += "content-type: ";
    out += a.content_type;
    out += "\r\n";
  }
  out += "\r\n";
}

std::string imf_fixdate(std::time_t t) {
  const auto text = format_fixdate(t);
  return std::string(text.data(), text.size());
}

std::string imf_fixdate_now() { return imf_fixdate(std::time(nullptr)); }

}  // namespace tolvek::http
