#pragma once
// A tar archive in the POSIX ustar format, written member by member to a sink (a file, or a
// GzipWriter for a .tar.gz): regular files only, each a 512-byte header and its content padded to
// whole blocks, the archive closed by two zero blocks.
// Thread-safety: one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace utils {

class TarWriter {
 public:
  using Sink = std::function<common::Result<void>(std::string_view)>;

  struct Member {
    // Up to 100 bytes, or up to 256 with a '/' that splits it into a prefix of at most 155 and a
    // rest of at most 100 bytes.
    std::string name;
    std::uint64_t size = 0;  // of the content, below 8 GiB
    common::SystemClock::time_point mtime{};
    unsigned mode = 0644;
  };

  // The bytes a member of `contentSize` bytes takes in the archive; the end takes kEndSize.
  static std::uint64_t MemberSize(std::uint64_t contentSize);
  static constexpr std::uint64_t kEndSize = 1024;

  explicit TarWriter(Sink sink);

  // A member whose content is `content` (member.size is taken from it).
  common::Result<void> Add(Member member, std::string_view content);
  // A member whose content is read from `fd`: exactly member.size bytes; when the file holds
  // fewer, the rest is zeros, so the header stays true.
  common::Result<void> AddFrom(const Member& member, int fd);
  // The end of the archive. After a failure every call returns that failure.
  common::Result<void> Finish();
  // The bytes handed to the sink so far.
  std::uint64_t Size() const { return written_; }

 private:
  common::Result<void> header(const Member& member);
  common::Result<void> write(std::string_view data);
  common::Result<void> pad(std::uint64_t contentSize);

  Sink sink_;
  std::uint64_t written_ = 0;
  std::optional<common::Error> failed_;
};

}  // namespace utils
