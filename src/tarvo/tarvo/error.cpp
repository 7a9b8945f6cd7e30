/*
 * Builds protocol error records and carries them through common::Error: the conversion attaches
 * the record as detail, and AsProtocolError finds it again by its type.
 */
#include "tarvo/tarvo/error.hpp"

#include <fmt/format.h>

namespace tarvo {

std::string Error::String() const {
  return fmt::format("tarvo message ({}): {} - {}", MessageId, Code, Description);
}

Error::operator common::Error() const {
  return common::Error::WithDetail(String(), *this);
}

Error NewError(std::string_view code, std::string_view description, std::string_view messageId) {
  return Error{std::string(code), std::string(description), std::string(messageId)};
}

const Error* AsProtocolError(const common::Error& err) {
  return err.As<Error>();
}

}  // namespace tarvo
