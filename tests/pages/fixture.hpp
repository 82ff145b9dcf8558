// Shared pieces of the page tests: a temporary working directory holding
// Files/, requests built from header lists, and a capture of standard error.
#pragma once

#include "http/request.hpp"
#include "pages/handlers.hpp"
#include "support/files.hpp"
#include "support/service_texts.hpp"
#include "support/temp_dir.hpp"

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace tolvek::pages::testing {

namespace fs = std::filesystem;

/// The file's bytes; empty when there is no such file.
inline std::string read_file(const fs::path& p) { return harness::file_text(p).value_or(""); }

inline void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

/// A request carrying exactly these header fields, in this order.
class fake_request {
 public:
  fake_request(std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
    for (const auto& [name, value] : headers) fields_->insert(name, value);
  }
  [[nodiscard]] const http::request& get() const { return request_; }

 private:
  std::unique_ptr<boost::beast::http::fields> fields_ = std::make_unique<boost::beast::http::fields>();
  http::request request_{*fields_};
};

/// Everything written to file descriptor 2 while it lives.
class stderr_capture {
 public:
  stderr_capture() {
    char name[] = "/tmp/pages-stderr-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;
  ~stderr_capture() { restore(); }

  /// Stops capturing and returns what was written.
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};

/// A fresh directory per test with an empty Files/ inside it.
class files_dir : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(files_); }

  [[nodiscard]] site files() const { return site::under(files_); }
  void put(std::string_view name, std::string_view text) const { write_file(files_ / name, text); }

  harness::temp_dir dir_;
  const fs::path root_ = dir_.path();
  const fs::path files_ = root_ / "Files";
};

/// A compact store line, for texts that need no JSON escaping.
inline std::string store_line(std::string_view name, std::string_view crypt, std::string_view date,
                              std::uint64_t id) {
  return "{\"name\":\"" + std::string(name) + "\",\"crypt\":\"" + std::string(crypt) + "\",\"date\":\"" +
         std::string(date) + "\",\"id\":" + std::to_string(id) + "}\n";
}

}  // namespace tolvek::pages::testing
