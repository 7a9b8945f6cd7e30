#pragma once
// gzip (RFC 1952) and standard padded base64 (RFC 4648). Thread-safety: pure functions, except
// GzipWriter (below).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct z_stream_s;

namespace utils {

// A gzip stream (one member, default level) whose bytes go to a sink as they are made. Write
// compresses; Close finishes the stream (the rest of the data and the trailer) and must be called
// once all data is written. After a failure every further call returns that failure.
// Thread-safety: one thread at a time.
class GzipWriter {
 public:
  using Sink = std::function<common::Result<void>(std::string_view)>;
  explicit GzipWriter(Sink sink);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  common::Result<void> Write(std::string_view data);
  // A second Close does nothing.
  common::Result<void> Close();

 private:
  common::Result<void> deflateAll(int flush);

  Sink sink_;
  std::unique_ptr<z_stream_s> stream_;
  std::optional<common::Error> failed_;
  bool closed_ = false;
};

// Compresses `data` into one gzip member at the default level.
common::Result<std::string> Gzip(std::string_view data);
// Decompresses gzip data (all members).
common::Result<std::string> Gunzip(std::string_view data);
std::string Base64Encode(std::string_view data);
common::Result<std::string> Base64Decode(std::string_view text);

}  // namespace utils
