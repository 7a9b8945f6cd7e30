/*
 * Builds the text and the common::Error for a refused handshake, attaching the whole struct as
 * detail.
 */
#include "tarvo/ws/errors.hpp"

namespace tarvo::ws {

std::string HttpConnectionError::Text() const {
  return fmt::format("{}, http status: {}", Message, HttpStatus);
}

common::Error HttpConnectionError::ToError() const {
  return common::Error::WithDetail(Text(), *this);
}

}  // namespace tarvo::ws
