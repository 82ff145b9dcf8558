/*
 * Feeds request heads to the scanner and checks its verdict and, for a complete head, the offsets
 * where the head starts and ends. The scanner keeps state between calls: a caller passes the whole
 * buffer again as it grows, and calls reset() before the next request. The tests cover whole
 * inputs, input growing byte by byte, the size limit and reuse after a reset.
 */
#include "main/head_scanner.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvek::main {
namespace {

struct scan_case {
  const char* what;
  std::string bytes;
  head_verdict verdict;
  // Offsets into bytes, with end one past the final CRLF. They are compared only when the verdict
  // is complete, so other cases leave them at 0.
  std::size_t start = 0;
  std::size_t end = 0;
};

const head_limits limits = settings{}.head;

// Builds n complete field lines with distinct names, without the empty line that ends a head.
std::string fields(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

TEST(HeadScanner, VerdictsOnWholeInput) {
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // Expected ends are byte counts: the 14 characters of "GET / HTTP/1.1" plus two CRLFs make 18,
  // and the 4 bytes of an empty-valued X field make 22. In the last case a single byte after the
  // allowed number of fields already gives too_large, with no need for that line to end.
  const scan_case cases[] = {
      {"plain head", get, head_verdict::complete, 0, get.size()},
      {"no fields", "GET / HTTP/1.1\r\n\r\n", head_verdict::complete, 0, 18},
      {"bytes after the head are not its", get + "GET", head_verdict::complete, 0, get.size()},
      {"leading empty lines skipped", "\r\n\r\n" + get, head_verdict::complete, 4, 4 + get.size()},
      {"partial", "GET / HTTP/1.1\r\nHost: a\r\n", head_verdict::incomplete},
      {"partial in the final CRLF", "GET / HTTP/1.1\r\nHost: a\r\n\r", head_verdict::incomplete},
      {"empty value", "GET / HTTP/1.1\r\nX:\r\n\r\n", head_verdict::complete, 0, 22},
      {"bare LF ends the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", head_verdict::bad},
      {"bare LF ends a field", "GET / HTTP/1.1\r\nHost: a\n\r\n", head_verdict::bad},
      {"bare LF as the empty line", "GET / HTTP/1.1\r\nHost: a\r\n\n", head_verdict::bad},
      {"bare LF before the request", "\nGET / HTTP/1.1\r\n\r\n", head_verdict::bad},
      {"bare CR in the request line", "GET /\r HTTP/1.1\r\n\r\n", head_verdict::bad},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", head_verdict::bad},
      {"CR without LF at the end", "GET / HTTP/1.1\r\nHost: a\r\n\rX", head_verdict::bad},
      {"obs-fold with a space", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", head_verdict::bad},
      {"obs-fold with a tab", "GET / HTTP/1.1\r\nX-A: a\r\n\tb\r\n\r\n", head_verdict::bad},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", head_verdict::bad},
      {"tab before the colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", head_verdict::bad},
      {"field without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", head_verdict::bad},
      {"field with an empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", head_verdict::bad},
      {"as many fields as allowed", "GET / HTTP/1.1\r\n" + fields(limits.max_fields) + "\r\n",
       head_verdict::complete, 0, 16 + fields(limits.max_fields).size() + 2},
      {"one field more", "GET / HTTP/1.1\r\n" + fields(limits.max_fields + 1) + "\r\n", head_verdict::too_large},
      {"one field more, still partial", "GET / HTTP/1.1\r\n" + fields(limits.max_fields) + "X",
       head_verdict::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh scanner for each case, since progress from an earlier input would carry over.
    head_scanner scanner(limits);
    const auto r = scanner.scan(c.bytes);
    EXPECT_EQ(r.verdict, c.verdict);
    if (c.verdict == head_verdict::complete) {
      EXPECT_EQ(r.start, c.start);
      EXPECT_EQ(r.end, c.end);
    }
  }
}

TEST(HeadScanner, SameVerdictWhenBytesArriveOneByOne) {
  const std::string head = "\r\nPOST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc";
  head_scanner scanner({});
  head_scan r;
  std::size_t fed = 0;
  while (fed < head.size()) {
    // Each call sees the whole prefix, one byte longer than before, not just the new byte. The
    // loop stops at the first verdict other than incomplete, so fed records how many bytes that
    // verdict took.
    r = scanner.scan(std::string_view(head).substr(0, ++fed));
    if (r.verdict != head_verdict::incomplete) break;
  }
  EXPECT_EQ(r.verdict, head_verdict::complete);
  EXPECT_EQ(r.start, 2u);
  EXPECT_EQ(r.end, head.size() - 3);
  EXPECT_EQ(fed, head.size() - 3) << "the verdict comes with the last byte of the head";
}

TEST(HeadScanner, SizeLimitCountsEveryBufferedByte) {
  const head_limits small{.max_fields = limits.max_fields, .max_bytes = 64};
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  // Pads the field value so that the head is exactly total bytes: start is 23 bytes and the ending
  // 4, so 64 takes 37 letters. A total below 27 would wrap the unsigned subtraction.
  const auto head_of = [&](std::size_t total) {
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  // The last case has a head of 62 bytes, within the limit alone, but the 4 bytes of empty lines
  // before it bring the buffer to 66.
  struct {
    const char* what;
    std::string bytes;
    head_verdict verdict;
  } cases[] = {
      {"complete at exactly the limit", head_of(64), head_verdict::complete},
      {"one byte over", head_of(65), head_verdict::too_large},
      {"limit reached without an end", std::string(start + std::string(100, 'a')), head_verdict::too_large},
      {"empty lines count too", "\r\n\r\n" + head_of(62), head_verdict::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    head_scanner scanner(small);
    EXPECT_EQ(scanner.scan(c.bytes).verdict, c.verdict);
  }
}

TEST(HeadScanner, ResetStartsOverForTheNextRequest) {
  head_scanner scanner({});
  EXPECT_FALSE(scanner.started());
  EXPECT_EQ(scanner.scan("GET / HTTP/1.1\r\n").verdict, head_verdict::incomplete);
  EXPECT_TRUE(scanner.started());
  scanner.reset();
  EXPECT_FALSE(scanner.started());
  // The new view begins at the second request, so end counts from there: 15 characters and two
  // CRLFs make 19, with nothing left over from the 16 bytes scanned before the reset.
  const auto r = scanner.scan("GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.verdict, head_verdict::complete);
  EXPECT_EQ(r.end, 19u);
}

}  // namespace
}  // namespace tolvek::main
