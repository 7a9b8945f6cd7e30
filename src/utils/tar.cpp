#include "utils/tar.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/sys_error.hpp"

namespace utils {

namespace {

constexpr std::size_t kBlock = 512;
// The largest size an 11-digit octal field holds.
constexpr std::uint64_t kMaxSize = 077777777777ull;

// `value` as `width - 1` octal digits with leading zeros and a NUL, at `field`.
void octal(char* field, std::size_t width, std::uint64_t value) {
  const std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// Where to split `name` into prefix and name fields; npos when it fits the name field alone, an
// error when it fits neither way.
common::Result<std::size_t> splitPoint(std::string_view name) {
  if (name.empty()) return common::Error("tar: a member needs a name");
  if (name.size() <= 100) return std::string_view::npos;
  // The prefix takes as much as it can (at most 155 bytes), the rest goes to the name field.
  const std::size_t slash = name.rfind('/', 155);
  if (slash != std::string_view::npos && slash > 0) {
    const std::size_t rest = name.size() - slash - 1;
    if (rest > 0 && rest <= 100) return slash;
  }
  return common::Errorf("tar: name too long for a ustar header: {}", name);
}

}  // namespace

std::uint64_t TarWriter::MemberSize(std::uint64_t contentSize) {
  return kBlock + (contentSize + kBlock - 1) / kBlock * kBlock;
}

TarWriter::TarWriter(Sink sink) : sink_(std::move(sink)) {}

common::Result<void> TarWriter::write(std::string_view data) {
  if (failed_) return *failed_;
  if (auto sent = sink_(data); !sent) {
    failed_ = sent.error();
    return sent;
  }
  written_ += data.size();
  return common::Ok();
}

common::Result<void> TarWriter::pad(std::uint64_t contentSize) {
  static const std::array<char, kBlock> zeros{};
  const std::size_t rest = static_cast<std::size_t>(contentSize % kBlock);
  if (rest == 0) return common::Ok();
  return write(std::string_view(zeros.data(), kBlock - rest));
}

common::Result<void> TarWriter::header(const Member& member) {
  if (failed_) return *failed_;
  GW_TRY(split, splitPoint(member.name));
  if (member.size > kMaxSize) {
    return common::Errorf("tar: {} is too large for a ustar header ({} bytes)", member.name,
                          member.size);
  }
  std::array<char, kBlock> h{};
  const std::string_view name(member.name);
  if (split == std::string_view::npos) {
    std::memcpy(h.data(), name.data(), name.size());
  } else {
    const std::string_view rest = name.substr(split + 1);
    std::memcpy(h.data(), rest.data(), rest.size());
    std::memcpy(h.data() + 345, name.data(), split);
  }
  octal(h.data() + 100, 8, member.mode & 07777);
  octal(h.data() + 108, 8, 0);  // uid
  octal(h.data() + 116, 8, 0);  // gid
  octal(h.data() + 124, 12, member.size);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(member.mtime.time_since_epoch()).count();
  octal(h.data() + 136, 12, static_cast<std::uint64_t>(std::max<std::int64_t>(0, seconds)));
  h[156] = '0';  // a regular file
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  std::memcpy(h.data() + 265, "root", 4);
  std::memcpy(h.data() + 297, "root", 4);
  // The checksum counts its own field as eight blanks.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  const std::string check = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, check.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return write(std::string_view(h.data(), h.size()));
}

common::Result<void> TarWriter::Add(Member member, std::string_view content) {
  member.size = content.size();
  GW_TRYV(header(member));
  GW_TRYV(write(content));
  return pad(member.size);
}

common::Result<void> TarWriter::AddFrom(const Member& member, int fd) {
  GW_TRYV(header(member));
  std::array<char, 65536> buf{};
  std::uint64_t left = member.size;
  bool atEnd = false;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    ssize_t got = 0;
    if (!atEnd) {
      got = ::read(fd, buf.data(), want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failed_ = common::SysError("read", member.name, errno);
        return *failed_;
      }
    }
    if (got == 0) {
      // The file shrank since its size was taken: zeros keep the header's size true.
      atEnd = true;
      std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want), '\0');
      got = static_cast<ssize_t>(want);
    }
    GW_TRYV(write(std::string_view(buf.data(), static_cast<std::size_t>(got))));
    left -= static_cast<std::uint64_t>(got);
  }
  return pad(member.size);
}

common::Result<void> TarWriter::Finish() {
  static const std::array<char, kEndSize> zeros{};
  return write(std::string_view(zeros.data(), zeros.size()));
}

}  // namespace utils
