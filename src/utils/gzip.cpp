#include "utils/gzip.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

namespace utils {

GzipWriter::GzipWriter(Sink sink) : sink_(std::move(sink)), stream_(std::make_unique<z_stream>()) {
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(stream_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    failed_ = common::Errorf("gzip: {}", stream_->msg ? stream_->msg : "init failed");
    stream_.reset();
  }
}

GzipWriter::~GzipWriter() {
  if (stream_) deflateEnd(stream_.get());
}

common::Result<void> GzipWriter::deflateAll(int flush) {
  char buf[16384];
  for (;;) {
    stream_->next_out = reinterpret_cast<Bytef*>(buf);
    stream_->avail_out = sizeof buf;
    const int rc = deflate(stream_.get(), flush);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      failed_ = common::Errorf("gzip: deflate returned {}", rc);
      return *failed_;
    }
    const std::size_t made = sizeof buf - stream_->avail_out;
    if (made > 0) {
      if (auto sent = sink_(std::string_view(buf, made)); !sent) {
        failed_ = sent.error();
        return *failed_;
      }
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : stream_->avail_in == 0 && made < sizeof buf) {
      return common::Ok();
    }
  }
}

common::Result<void> GzipWriter::Write(std::string_view data) {
  if (failed_) return *failed_;
  if (closed_) return common::Error("gzip: write after close");
  while (!data.empty()) {
    // zlib counts input in uInt: hand it over in pieces of at most 1 GiB.
    const std::size_t piece = std::min<std::size_t>(data.size(), std::size_t{1} << 30);
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_->avail_in = static_cast<uInt>(piece);
    GW_TRYV(deflateAll(Z_NO_FLUSH));
    data.remove_prefix(piece);
  }
  return common::Ok();
}

common::Result<void> GzipWriter::Close() {
  if (failed_) return *failed_;
  if (closed_) return common::Ok();
  closed_ = true;
  stream_->next_in = nullptr;
  stream_->avail_in = 0;
  return deflateAll(Z_FINISH);
}

common::Result<std::string> Gzip(std::string_view data) {
  std::string out;
  GzipWriter gz([&out](std::string_view bytes) -> common::Result<void> {
    out.append(bytes);
    return common::Ok();
  });
  GW_TRYV(gz.Write(data));
  GW_TRYV(gz.Close());
  return out;
}

common::Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return common::Error("gunzip: init failed");
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      inflateReset(&zs);  // a further member follows
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return common::Errorf("gunzip: invalid data ({})", rc);
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

common::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return common::Error("base64: length is not a multiple of 4");
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return common::Error("base64: invalid character");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace utils
