// Throughput of the post cipher and of its Base64 layer, for a post of 1 KiB
// and one of 1 MiB (the form accepts bodies up to about that size), and for the
// content of a 512 KiB form (524269 bytes after "name=bench&content=").
#include "cipher/base64.hpp"
#include "cipher/cipher.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

using namespace tolvek::cipher;

constexpr std::string_view password = "q7XbN2kLm9PwR4tYv6ZcA1sDf8GhJ3eU5iO0pKlMnBvCx7ZaQsWeRtYuIoPlKjHg";

std::string ascii_text(std::size_t n) {
  std::mt19937_64 rng(1);
  std::uniform_int_distribution<int> c(0x20, 0x7E);
  std::string out(n, ' ');
  for (char& ch : out) ch = static_cast<char>(c(rng));
  return out;
}

std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(2);
  std::uniform_int_distribution<int> b(0, 255);
  std::string out(n, '\0');
  for (char& ch : out) ch = static_cast<char>(b(rng));
  return out;
}

void bm_encrypt(benchmark::State& state) {
  const std::string text = ascii_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(encrypt(text, password));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Into a buffer kept from one call to the next, as a writer reusing its line does.
void bm_append_encrypted(benchmark::State& state) {
  const std::string text = ascii_text(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_encrypted(out, text, password);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void bm_decrypt(benchmark::State& state) {
  const std::string text = ascii_text(static_cast<std::size_t>(state.range(0)));
  const std::string stored = encrypt(text, password);
  for (auto _ : state) {
    auto back = decrypt(stored, password);
    if (!back) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void bm_base64_encode(benchmark::State& state) {
  const std::string bytes = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(base64_encode(bytes));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void bm_base64_decode(benchmark::State& state) {
  const std::string text = base64_encode(random_bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto bytes = base64_decode(text);
    if (!bytes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(bm_encrypt)->Arg(1 << 10)->Arg(524269)->Arg(1 << 20);
BENCHMARK(bm_append_encrypted)->Arg(1 << 10)->Arg(524269)->Arg(1 << 20);
BENCHMARK(bm_decrypt)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(bm_base64_encode)->Arg(1 << 10)->Arg(524288)->Arg(1 << 20);
BENCHMARK(bm_base64_decode)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
