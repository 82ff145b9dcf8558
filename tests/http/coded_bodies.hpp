// Encoders for test bodies in each content coding, through the same libraries'
// compressors, and streaming makers of large bodies that never hold their
// decoded form in memory.
//
//   auto body = test::encode(http::content_coding::gzip, "content=x&name=y");
//   auto bomb = test::gzip_zeros(100'000'000);   // about 100 KB of gzip
//   auto small = test::gzip("content=x&name=y"); // zlib alone
#pragma once

#include "http/coding.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::test {

namespace detail {

// window_bits 15 gives the zlib format, 15 + 16 the gzip format.
inline std::string deflate_stream(std::string_view data, int window_bits, std::size_t repeat = 1) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  for (std::size_t i = 0; i < repeat; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    const int flush = i + 1 == repeat ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&zs, flush);
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&zs);
  return out;
}

inline std::string zstd_stream(std::string_view data, std::size_t repeat, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  if (window_log != 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  std::string out;
  std::vector<char> buf(ZSTD_CStreamOutSize());
  // Everything goes in with e_continue, so the frame keeps the window it was
  // given instead of one shrunk to a known content size.
  for (std::size_t i = 0; i < repeat; ++i) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      const std::size_t rc = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_continue);
      if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
      out.append(buf.data(), ob.pos);
    }
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  std::size_t left = 0;
  do {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    left = ZSTD_compressStream2(cctx, &ob, &none, ZSTD_e_end);
    if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
    out.append(buf.data(), ob.pos);
  } while (left != 0);
  ZSTD_freeCCtx(cctx);
  return out;
}

inline std::string brotli_stream(std::string_view data, std::size_t repeat) {
  BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, 5);
  std::string out;
  for (std::size_t i = 0; i < repeat; ++i) {
    std::size_t avail_in = data.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    const auto op = i + 1 == repeat ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    for (;;) {
      std::size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(s, op, &avail_in, &next_in, &avail_out, nullptr, nullptr)) {
        throw std::runtime_error("BrotliEncoderCompressStream");
      }
      std::size_t n = 0;
      const std::uint8_t* produced = BrotliEncoderTakeOutput(s, &n);
      out.append(reinterpret_cast<const char*>(produced), n);
      if (op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(s) != 0
                                        : (avail_in == 0 && BrotliEncoderHasMoreOutput(s) == 0)) {
        break;
      }
    }
  }
  BrotliEncoderDestroyInstance(s);
  return out;
}

}  // namespace detail

/// `data` repeated `repeat` times, in the coding `c`; identity gives it back as is.
inline std::string encode(http::content_coding c, std::string_view data, std::size_t repeat = 1) {
  switch (c) {
    case http::content_coding::gzip: return detail::deflate_stream(data, 15 + 16, repeat);
    case http::content_coding::deflate: return detail::deflate_stream(data, 15, repeat);
    case http::content_coding::br: return detail::brotli_stream(data, repeat);
    case http::content_coding::zstd: return detail::zstd_stream(data, repeat, 0);
    case http::content_coding::identity: break;
  }
  std::string out;
  for (std::size_t i = 0; i < repeat; ++i) out.append(data);
  return out;
}

/// `data` in gzip; needs zlib only, where encode() needs every library.
inline std::string gzip(std::string_view data) { return detail::deflate_stream(data, 15 + 16); }

/// `n` zero bytes (rounded up to 64 KiB) in gzip, made without holding them.
inline std::string gzip_zeros(std::size_t n) {
  const std::string block(1 << 16, '\0');
  return detail::deflate_stream(block, 15 + 16, (n + block.size() - 1) / block.size());
}

/// A zstd frame whose header asks for a window of 2^window_log bytes.
inline std::string zstd_with_window(std::string_view data, int window_log) {
  return detail::zstd_stream(data, 1, window_log);
}

}  // namespace tolvek::test
