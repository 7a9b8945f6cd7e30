#pragma once
// Typed details of the transport's errors, found with common::Error::As<T>().
// Thread-safety: plain value types.

#include <string>

#include "common/error.hpp"

namespace tarvo::ws {

// The server refused the opening handshake with an HTTP response.
struct HttpConnectionError {
  std::string Message;     // the dial error's text
  std::string HttpStatus;  // status code and reason phrase, such as "401 Unauthorized"
  int HttpCode = 0;
  std::string Details;  // the whole response body

  // "<Message>, http status: <HttpStatus>"
  std::string Text() const;
  common::Error ToError() const;
};

// The TLS handshake of a secure URL failed. When the server's certificate was refused (its chain
// or its host name), VerifyResult is OpenSSL's X509_V_ERR_* code of the refusal and VerifyText its
// text; 0 (X509_V_OK) for any other failure of the handshake.
struct TlsHandshakeError {
  long VerifyResult = 0;
  std::string VerifyText;
};

// The server closed the connection with a close frame. A frame without a status reads as 1005.
struct CloseError {
  int Code = 0;
  std::string Reason;
};

// A deadline passed: the read deadline (no pong in time), a write deadline or the handshake limit.
struct TimeoutError {};

}  // namespace tarvo::ws
