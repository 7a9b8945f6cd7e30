#pragma once
// The whole content of a file, as certificate, key and CA files are read. Thread-safety: a pure
// function (apart from the file system).

#include <string>

#include "common/result.hpp"

namespace netbase {

// Everything in the file at `path` (a symbolic link to it is followed: the file is only read).
// Failures read as common::SysError: "open <path>: <reason>" or "read <path>: <reason>" (a
// directory fails in read).
common::Result<std::string> ReadFile(const std::string& path);

}  // namespace netbase
