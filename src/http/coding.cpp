#include "http/coding.hpp"

#include "text/ascii.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <climits>

namespace tolvek::http {
namespace {

std::unexpected<decode_error> fail(content_coding c, decode_fault f) { return std::unexpected(decode_error{c, f}); }

class output_buffer {
 public:
  // Left uninitialised: only the bytes a decoder writes are ever read.
  output_buffer() : bytes_(std::make_unique_for_overwrite<std::array<unsigned char, decode_chunk_size>>()) {}
  unsigned char* data() noexcept { return bytes_->data(); }
  static constexpr std::size_t size() noexcept { return decode_chunk_size; }
  std::string_view first(std::size_t n) const noexcept {
    return {reinterpret_cast<const char*>(bytes_->data()), n};
  }

 private:
  std::unique_ptr<std::array<unsigned char, decode_chunk_size>> bytes_;
};

// gzip and zlib through inflate. A gzip body may hold several members one after
// the other, as gzip files may; a zlib body is one stream and nothing after it.
class zlib_decoder final : public decoder {
 public:
  explicit zlib_decoder(content_coding c) : coding_(c) {}
  zlib_decoder(const zlib_decoder&) = delete;
  zlib_decoder& operator=(const zlib_decoder&) = delete;
  ~zlib_decoder() override {
    if (initialised_) inflateEnd(&zs_);
  }

  std::expected<void, decode_error> init() {
    // 15 window bits; +16 accepts the gzip wrapper only, plain 15 the zlib wrapper only.
    const int bits = coding_ == content_coding::gzip ? 15 + 16 : 15;
    const int rc = inflateInit2(&zs_, bits);
    if (rc == Z_MEM_ERROR) return fail(coding_, decode_fault::out_of_memory);
    if (rc != Z_OK) return fail(coding_, decode_fault::corrupt);
    initialised_ = true;
    return {};
  }

  std::expected<void, decode_error> feed(std::string_view in, chunk_sink out) override {
    while (!in.empty()) {
      // avail_in is 32 bits wide; a larger piece goes in slices.
      const std::size_t slice = std::min<std::size_t>(in.size(), UINT_MAX);
      auto step = feed_slice(in.substr(0, slice), out);
      if (!step) return std::unexpected(step.error());
      if (!*step) return {};
      in.remove_prefix(slice);
    }
    return {};
  }

  std::expected<void, decode_error> finish() override {
    if (!ended_) return fail(coding_, decode_fault::truncated);
    return {};
  }

 private:
  // True when all of `in` was taken, false when `out` asked to stop.
  std::expected<bool, decode_error> feed_slice(std::string_view in, chunk_sink out) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      if (ended_) {
        if (zs_.avail_in == 0) return true;
        if (coding_ != content_coding::gzip) return fail(coding_, decode_fault::trailing_data);
        // Another gzip member follows; a header that is not one fails as corrupt below.
        if (inflateReset(&zs_) != Z_OK) return fail(coding_, decode_fault::corrupt);
        ended_ = false;
      }
      zs_.next_out = buffer_.data();
      zs_.avail_out = static_cast<uInt>(output_buffer::size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t produced = output_buffer::size() - zs_.avail_out;
      switch (rc) {
        case Z_OK:
          break;
        case Z_STREAM_END:
          ended_ = true;
          break;
        case Z_BUF_ERROR:  // no progress possible: every input byte is used and all output is out
          break;
        case Z_MEM_ERROR:
          return fail(coding_, decode_fault::out_of_memory);
        default:  // Z_DATA_ERROR, Z_NEED_DICT (a preset dictionary we cannot have), Z_STREAM_ERROR
          return fail(coding_, decode_fault::corrupt);
      }
      if (produced > 0 && !out(buffer_.first(produced))) return false;
      // A buffer left partly empty means inflate has nothing more to give for this input.
      if (!ended_ && zs_.avail_in == 0 && zs_.avail_out != 0) return true;
    }
  }

  content_coding coding_;
  z_stream zs_{};
  bool initialised_ = false;
  bool ended_ = false;
  output_buffer buffer_;
};

// Without BROTLI_DECODER_PARAM_LARGE_WINDOW the decoder refuses windows over
// 16 MiB, which bounds the memory one stream can make it take.
class brotli_decoder final : public decoder {
 public:
  brotli_decoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  brotli_decoder(const brotli_decoder&) = delete;
  brotli_decoder& operator=(const brotli_decoder&) = delete;
  ~brotli_decoder() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }

  [[nodiscard]] bool ready() const noexcept { return state_ != nullptr; }

  std::expected<void, decode_error> feed(std::string_view in, chunk_sink out) override {
    if (in.empty()) return {};
    if (ended_) return fail(content_coding::br, decode_fault::trailing_data);
    std::size_t avail_in = in.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    for (;;) {
      std::size_t avail_out = output_buffer::size();
      std::uint8_t* next_out = buffer_.data();
      const auto rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      if (rc == BROTLI_DECODER_RESULT_ERROR) return fail(content_coding::br, fault_of(BrotliDecoderGetErrorCode(state_)));
      const std::size_t produced = output_buffer::size() - avail_out;
      if (produced > 0 && !out(buffer_.first(produced))) return {};
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        if (avail_in > 0) return fail(content_coding::br, decode_fault::trailing_data);
        return {};
      }
      // NEEDS_MORE_INPUT comes only once every input byte is taken.
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return {};
    }
  }

  std::expected<void, decode_error> finish() override {
    if (!ended_) return fail(content_coding::br, decode_fault::truncated);
    return {};
  }

 private:
  static decode_fault fault_of(BrotliDecoderErrorCode code) noexcept {
    if (code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES && code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES) {
      return decode_fault::out_of_memory;
    }
    return decode_fault::corrupt;
  }

  BrotliDecoderState* state_;
  bool ended_ = false;
  output_buffer buffer_;
};

// A zstd body is one or more frames (skippable ones included), as the format allows.
class zstd_decoder final : public decoder {
 public:
  zstd_decoder() : ctx_(ZSTD_createDCtx()) {}
  zstd_decoder(const zstd_decoder&) = delete;
  zstd_decoder& operator=(const zstd_decoder&) = delete;
  ~zstd_decoder() override { ZSTD_freeDCtx(ctx_); }

  [[nodiscard]] bool init() noexcept {
    return ctx_ != nullptr && !ZSTD_isError(ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, zstd_window_log_max));
  }

  std::expected<void, decode_error> feed(std::string_view in, chunk_sink out) override {
    if (in.empty()) return {};
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer output{buffer_.data(), output_buffer::size(), 0};
      const std::size_t rc = ZSTD_decompressStream(ctx_, &output, &input);
      if (ZSTD_isError(rc)) return fail(content_coding::zstd, fault_of(ZSTD_getErrorCode(rc)));
      if (output.pos > 0 && !out(buffer_.first(output.pos))) return {};
      // 0 means a frame ended and is wholly flushed.
      frame_complete_ = rc == 0;
      if (input.pos == input.size && (frame_complete_ || output.pos < output.size)) return {};
    }
  }

  std::expected<void, decode_error> finish() override {
    if (!frame_complete_) return fail(content_coding::zstd, decode_fault::truncated);
    return {};
  }

 private:
  static decode_fault fault_of(ZSTD_ErrorCode code) noexcept {
    if (code == ZSTD_error_frameParameter_windowTooLarge) return decode_fault::window_too_large;
    if (code == ZSTD_error_memory_allocation) return decode_fault::out_of_memory;
    return decode_fault::corrupt;
  }

  ZSTD_DCtx* ctx_;
  bool frame_complete_ = false;
  output_buffer buffer_;
};

}  // namespace

content_coding coding_for_header(std::string_view value) noexcept {
  const auto v = text::trim_ows(value);
  if (text::iequals(v, "gzip")) return content_coding::gzip;
  if (text::iequals(v, "br")) return content_coding::br;
  if (text::iequals(v, "zstd")) return content_coding::zstd;
  if (text::iequals(v, "deflate")) return content_coding::deflate;
  return content_coding::identity;
}

std::string_view coding_name(content_coding c) noexcept {
  switch (c) {
    case content_coding::identity: return "identity";
    case content_coding::gzip: return "gzip";
    case content_coding::deflate: return "deflate";
    case content_coding::br: return "brotli";
    case content_coding::zstd: return "zstd";
  }
  return "unknown";
}

std::string describe(const decode_error& e) {
  const std::string name(coding_name(e.coding));
  switch (e.fault) {
    case decode_fault::corrupt: return "corrupt " + name + " data";
    case decode_fault::truncated: return "truncated " + name + " data";
    case decode_fault::trailing_data: return "unexpected bytes after the end of the " + name + " data";
    case decode_fault::window_too_large: return name + " data needs a window larger than 8 MiB";
    case decode_fault::out_of_memory: return "out of memory while decoding " + name + " data";
  }
  return "undecodable " + name + " data";
}

std::expected<std::unique_ptr<decoder>, decode_error> make_decoder(content_coding c) {
  switch (c) {
    case content_coding::identity:
      return nullptr;
    case content_coding::gzip:
    case content_coding::deflate: {
      auto d = std::make_unique<zlib_decoder>(c);
      if (auto ok = d->init(); !ok) return std::unexpected(ok.error());
      return d;
    }
    case content_coding::br: {
      auto d = std::make_unique<brotli_decoder>();
      if (!d->ready()) return fail(c, decode_fault::out_of_memory);
      return d;
    }
    case content_coding::zstd: {
      auto d = std::make_unique<zstd_decoder>();
      if (!d->init()) return fail(c, decode_fault::out_of_memory);
      return d;
    }
  }
  return nullptr;
}

}  // namespace tolvek::http
