/*
 * Reads OpenSSL's per-thread error queue: the earliest entry is taken as the cause, and the rest
 * is dropped so that it cannot colour a later report.
 */
#include "crypto/openssl.hpp"

#include <openssl/err.h>

namespace zandrel::crypto {

std::string TakeOpenSslError(std::string_view fallback) {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(first);
  // Codes without a registered reason text still give a printable form.
  if (reason == nullptr || *reason == '\0') {
    char buf[256];
    ERR_error_string_n(first, buf, sizeof(buf));
    return buf;
  }
  return reason;
}

void ClearOpenSslErrors() { ERR_clear_error(); }

}  // namespace zandrel::crypto
