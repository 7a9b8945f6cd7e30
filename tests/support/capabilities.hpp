#pragma once
// Root without the capabilities that let it read any file (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH), as the service unit runs the gateway: a file of another owner with mode
// 0600 is then unreadable although the process is root. Capabilities belong to a thread, and a
// thread started meanwhile keeps the reduced set for its life. Thread-safety: for the thread that
// made the object.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport {

class WithoutFileAccessOverride {
 public:
  // Throws when the thread cannot change its capabilities.
  WithoutFileAccessOverride() {
    get(saved_);
    __user_cap_data_struct reduced[_LINUX_CAPABILITY_U32S_3];
    std::memcpy(reduced, saved_, sizeof reduced);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      reduced[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    }
    set(reduced);
  }
  // The effective set as it was (the permitted set never changed); a failure ends the tests.
  ~WithoutFileAccessOverride() { set(saved_); }
  WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
  WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

 private:
  static void get(__user_cap_data_struct* data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, data) != 0) {
      throw std::runtime_error(std::string("capget: ") + std::strerror(errno));
    }
  }
  static void set(__user_cap_data_struct* data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capset, &header, data) != 0) {
      throw std::runtime_error(std::string("capset: ") + std::strerror(errno));
    }
  }

  __user_cap_data_struct saved_[_LINUX_CAPABILITY_U32S_3]{};
};

}  // namespace testsupport
