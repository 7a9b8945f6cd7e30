/*
 * Moves certificate and key bytes between memory and descriptors the caller opened, retrying calls
 * that a signal interrupts and going on after partial transfers. Neither function opens or closes
 * anything.
 */
#include "plc/file_io.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys_error.hpp"

namespace plc {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write sets no errno; EIO gives the caller a cause to report.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> ReadRegularFile(int fd, std::string& why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, as building the text may change errno.
    const int err = errno;
    why = "cannot be read: " + common::ErrnoText(err);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file";
    return std::nullopt;
  }
  if (static_cast<size_t>(st.st_size) > kMaxCertificateFile) {
    why = "is larger than 1 MiB";
    return std::nullopt;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      why = "cannot be read: " + common::ErrnoText(err);
      OPENSSL_cleanse(data.data(), data.size());
      return std::nullopt;
    }
    // End of file before st_size bytes, as when the file shrank meanwhile; the resize then drops
    // the unfilled tail.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace plc
