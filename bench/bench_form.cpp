// Extraction of a POST / form from its headers and body pieces, per content
// coding and size. Bytes/s counts the decoded form; the body reaches feed() in
// 16 KiB pieces, as reads off a socket would bring it.
#include "http/form.hpp"
#include "http/router.hpp"

#include "../tests/http/coded_bodies.hpp"

#include <benchmark/benchmark.h>
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <string>

namespace {

using tolvek::http::content_coding;

// A form such as a browser sends: words, "+" for spaces, escapes for punctuation.
std::string form_body(std::size_t size) {
  static constexpr std::string_view words[] = {"the", "post", "text", "%2C", "encrypted", "%0D%0A", "link", "%C3%A9t%C3%A9"};
  std::string body = "name=bench&submit=Send&content=";
  std::uint32_t x = 1;
  while (body.size() < size) {
    x = x * 1103515245U + 12345U;
    body.append(words[(x >> 16) % std::size(words)]).push_back('+');
  }
  body.resize(size);
  // A cut may leave half an escape; the end stays well-formed all the same.
  body.back() = 'x';
  return body;
}

// The form scripts/bench posts: letters and digits only, nothing to decode.
std::string plain_form_body(std::size_t size) {
  std::string body = "name=bench&content=";
  constexpr std::string_view text = "Thequickbrownfoxjumpsoverthelazydog0123456789";
  while (body.size() < size) body.append(text.substr(0, size - body.size()));
  return body;
}

void extract_form(benchmark::State& state, const std::string& form, content_coding coding, std::string_view header) {
  const std::string coded = tolvek::test::encode(coding, form);
  boost::beast::http::fields fields;
  fields.set("Content-Type", "application/x-www-form-urlencoded");
  if (!header.empty()) fields.set("Content-Encoding", header);
  const tolvek::http::request req(fields);
  constexpr std::size_t piece = 16 * 1024;

  for (auto _ : state) {
    auto reader = tolvek::http::form_reader::start(req, coded.size(), tolvek::http::form_body_limit);
    if (!reader) {
      state.SkipWithError("start refused the form");
      return;
    }
    for (std::size_t at = 0; at < coded.size(); at += piece) {
      if (!reader->feed(std::string_view(coded).substr(at, piece))) {
        state.SkipWithError("feed refused the form");
        return;
      }
    }
    auto post = reader->finish();
    if (!post) {
      state.SkipWithError("finish refused the form");
      return;
    }
    benchmark::DoNotOptimize(post->content.data());
    // As the server does once the submission is answered.
    tolvek::http::form_reader::recycle(std::move(post->content));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * form.size()));
  state.counters["coded_bytes"] = static_cast<double>(coded.size());
}

void extract(benchmark::State& state, content_coding coding, std::string_view header, std::size_t size) {
  extract_form(state, form_body(size), coding, header);
}

void extract_plain(benchmark::State& state, std::size_t size) {
  extract_form(state, plain_form_body(size), content_coding::identity, "");
}

BENCHMARK_CAPTURE(extract, identity_1KiB, content_coding::identity, "", 1024);
BENCHMARK_CAPTURE(extract, gzip_1KiB, content_coding::gzip, "gzip", 1024);
BENCHMARK_CAPTURE(extract, br_1KiB, content_coding::br, "br", 1024);
BENCHMARK_CAPTURE(extract, zstd_1KiB, content_coding::zstd, "zstd", 1024);
BENCHMARK_CAPTURE(extract, identity_512KiB, content_coding::identity, "", 512 * 1024);
BENCHMARK_CAPTURE(extract, gzip_512KiB, content_coding::gzip, "gzip", 512 * 1024);
BENCHMARK_CAPTURE(extract, br_512KiB, content_coding::br, "br", 512 * 1024);
BENCHMARK_CAPTURE(extract, zstd_512KiB, content_coding::zstd, "zstd", 512 * 1024);
BENCHMARK_CAPTURE(extract_plain, identity_1KiB, 1024);
BENCHMARK_CAPTURE(extract_plain, identity_512KiB, 512 * 1024);

}  // namespace
