// Checks the stored format against the openssl command, an implementation that
// shares none of our code: each side must read what the other writes.
#include "cipher/cipher.hpp"

#include "cipher/helpers.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace tolvek::cipher {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory of its own, through which text, passwords and results pass
// between the test and the shell commands as files. The helpers reuse fixed file names there, so a
// result has to be read back before the next command overwrites it.
class OpensslCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the openssl command is not installed";
    }
    // mkdtemp writes the real name over the six X characters, so it needs a mutable buffer. dir_
    // is set only once that has succeeded, and TearDown takes an empty dir_ as nothing to remove,
    // which also covers a skipped test.
    std::string pattern = (fs::temp_directory_path() / "cipher-openssl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static void write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }

  static std::string read(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return {};
    std::string bytes(size, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
  }

  // True when the shell command exits with status 0; its error output goes to
  // a file so that a failure can show it.
  bool run(const std::string& command) {
    const int status = std::system((command + " 2>" + (dir_ / "stderr").string()).c_str());
    // std::system gives a wait status, not an exit code: -1 means that system itself failed, and
    // WIFEXITED rules out a shell killed by a signal.
    const bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) ADD_FAILURE() << command << "\n" << read(dir_ / "stderr");
    return ok;
  }

  // The AES key in hex as openssl itself digests the password's bytes.
  std::string key_hex(std::string_view password) {
    // The password goes through a file because it may hold spaces, quotes or arbitrary bytes that
    // a command line would alter or could not carry.
    write(dir_ / "password", password);
    if (!run("openssl dgst -sha256 -r " + (dir_ / "password").string() + " >" + (dir_ / "digest").string())) {
      return {};
    }
    // With -r the digest comes first on the line, and its 32 bytes make 64 hex digits.
    return read(dir_ / "digest").substr(0, 64);
  }

  std::string enc_command(std::string_view password) {
    // -K passes the key itself, so openssl derives none from a passphrase and writes no salt
    // header; -A keeps the Base64 on one line.
    return "openssl enc -aes-256-cbc -base64 -A -iv 00000000000000000000000000000000 -K " + key_hex(password);
  }

  std::string openssl_encrypt(std::string_view text, std::string_view password) {
    write(dir_ / "plain", text);
    if (!run(enc_command(password) + " -in " + (dir_ / "plain").string() + " -out " + (dir_ / "stored").string())) {
      return {};
    }
    std::string stored = read(dir_ / "stored");
    if (stored.ends_with('\n')) stored.pop_back();
    return stored;
  }

  std::string openssl_decrypt(std::string_view stored, std::string_view password) {
    write(dir_ / "stored", stored);
    if (!run(enc_command(password) + " -d -in " + (dir_ / "stored").string() + " -out " + (dir_ / "plain").string())) {
      return {};
    }
    return read(dir_ / "plain");
  }

  fs::path dir_;
};

TEST_F(OpensslCommand, BothSidesReadWhatTheOtherWrites) {
  std::mt19937_64 rng(31337);
  struct sample {
    std::string text, password;
  };
  // Texts of 15, 16 and 17 bytes straddle the AES block. PKCS#7 padding adds at least one byte, so
  // they grow to 16, 32 and 32 bytes: a full block still gains another.
  const sample samples[] = {
      {"", "q7XbN2kLm9PwR4tYv6ZcA1sDf8GhJ3eU5iO0pKlMnBvCx7ZaQsWeRtYuIoPlKjHg"},
      {std::string(15, 'a'), "password"},
      {std::string(16, 'b'), "password "},
      {std::string(17, 'c'), ""},
      {"line one\nline two\r\n\ttabbed \"quoted\" & <marked>", "Password"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80 caf\xc3\xa9", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac"},
      {testing::random_utf8(rng, 3000), testing::random_bytes(rng, 64)},
  };
  for (const auto& s : samples) {
    SCOPED_TRACE(s.text.size());
    const std::string theirs = openssl_encrypt(s.text, s.password);
    const std::string ours = encrypt(s.text, s.password);
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(decrypt(theirs, s.password), s.text);
    EXPECT_EQ(openssl_decrypt(ours, s.password), s.text);
  }
}

TEST_F(OpensslCommand, TheirTextThatIsNotUtf8IsRefused) {
  const std::string password = "password";
  for (std::string_view bytes : {"\xc0\x80", "ok so far \xed\xa0\x80", "\xf4\x90\x80\x80", "cut \xe2\x82"}) {
    SCOPED_TRACE(bytes);
    const std::string stored = openssl_encrypt(bytes, password);
    // openssl enciphers arbitrary bytes, so the padding is valid here and the refusal has to come
    // from the UTF-8 check. An empty stored text would mean that the command failed, and would
    // prove nothing.
    ASSERT_FALSE(stored.empty());
    EXPECT_FALSE(decrypt(stored, password).has_value());
  }
}

TEST_F(OpensslCommand, TheirTextUnderAnotherPasswordIsRefused) {
  const std::string stored = openssl_encrypt("a post for one password only", "right password");
  // Shows first that the stored text is good, so that the refusals below come from the password
  // alone.
  ASSERT_EQ(decrypt(stored, "right password"), "a post for one password only");
  for (std::string_view wrong : {"right password ", "Right password", "wrong password", ""}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(decrypt(stored, wrong).has_value());
  }
}

}  // namespace
}  // namespace tolvek::cipher
