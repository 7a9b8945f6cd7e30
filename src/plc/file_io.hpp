#pragma once
// Reading and writing the files of the PLC's certificates (client certificate and key, the trust
// store): whole writes, and bounded reads of an opened regular file. Thread-safety: pure
// functions on the descriptors they are given.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plc {

// Certificate and key files are a few KiB; larger ones are refused unread.
inline constexpr std::size_t kMaxCertificateFile = std::size_t{1} << 20;

// Writes all of `data` to `fd`; false with errno set when it cannot.
bool WriteAll(int fd, std::string_view data);

// The whole content of the regular file open at `fd` (opened without following links; the
// caller closes it). nullopt and `why` ("is not a regular file", "is larger than 1 MiB",
// "cannot be read: ...") when it cannot be had; what was read by then is wiped, as it may be a
// key.
std::optional<std::string> ReadRegularFile(int fd, std::string& why);

}  // namespace plc
