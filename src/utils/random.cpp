/*
 * Strings come from one shared engine guarded by its mutex, while bytes, bounded numbers and UUIDs
 * all go through SecureBytes, which fills its whole buffer or throws. SecureUniform turns raw
 * 64-bit draws into a bounded range without bias. The signed functions reject empty ranges first,
 * then work in unsigned arithmetic, where wrapping is defined.
 */
#include "utils/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <random>

#include "errors/errors.hpp"

namespace zandrel::utils {

namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

struct PseudoRandom {
  std::mutex mu;
  std::mt19937_64 engine;
  bool seeded = false;

  // The caller must hold mu.
  void SeedLocked() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    engine.seed(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    seeded = true;
  }
};

PseudoRandom& Generator() {
  static PseudoRandom generator;
  return generator;
}

// RAND_bytes takes an int count, so a larger n is filled in chunks; n of 0 makes no call.
void SecureBytes(uint8_t* out, std::size_t n) {
  while (n > 0) {
    int chunk = n > static_cast<std::size_t>(std::numeric_limits<int>::max())
                    ? std::numeric_limits<int>::max()
                    : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      char text[256] = "unknown error";
      if (unsigned long code = ERR_get_error(); code != 0) {
        ERR_error_string_n(code, text, sizeof(text));
      }
      // Empties this thread's OpenSSL error queue so that a later call does not report stale
      // errors.
      ERR_clear_error();
      throw errors::Newf("secure random source failed: {}", text);
    }
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

}  // namespace

void SeedPseudoRandom() {
  PseudoRandom& g = Generator();
  std::lock_guard<std::mutex> lock(g.mu);
  g.SeedLocked();
}

std::string PseudoRandomString(std::size_t n) {
  PseudoRandom& g = Generator();
  std::lock_guard<std::mutex> lock(g.mu);
  if (!g.seeded) g.SeedLocked();
  // The distribution includes both ends, hence the - 1.
  std::uniform_int_distribution<std::size_t> index(0, kAlphabet.size() - 1);
  std::string out(n, '\0');
  for (char& c : out) c = kAlphabet[index(g.engine)];
  return out;
}

std::vector<uint8_t> PseudoRandomBytes(std::size_t n) {
  std::vector<uint8_t> out(n);
  SecureBytes(out.data(), n);
  return out;
}

namespace detail {

uint64_t SecureUniform(uint64_t bound) {
  uint64_t value = 0;
  SecureBytes(reinterpret_cast<uint8_t*>(&value), sizeof(value));
  // Returning here also keeps the remainders below from dividing by zero. For bound 10, 2^64 mod
  // 10 is 6, so draws 0 to 5 are redrawn and the rest split evenly.
  if (bound == 0) return value;
  // Draws below 2^64 mod bound are rejected so that every result is equally likely.
  const uint64_t reject_below = (0 - bound) % bound;
  while (value < reject_below) SecureBytes(reinterpret_cast<uint8_t*>(&value), sizeof(value));
  return value % bound;
}

}  // namespace detail

int64_t PseudoRandomNumber(int64_t n) {
  if (n <= 0) throw errors::Newf("random number bound must be above 0, got {}", n);
  return static_cast<int64_t>(detail::SecureUniform(static_cast<uint64_t>(n)));
}

int64_t PseudoRandomNumberInRange(int64_t low, int64_t high) {
  if (low > high) throw errors::Newf("random number range {} to {} is empty", low, high);
  // The span is computed without overflow; the whole 64-bit range gives 0, meaning any value.
  uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
  // The sum wraps modulo 2^64, so a negative low works: -3 to 3 has span 7, and a draw of 5 gives
  // 2.
  return static_cast<int64_t>(static_cast<uint64_t>(low) + detail::SecureUniform(span));
}

std::string NewUuid() {
  uint8_t b[16];
  SecureBytes(b, sizeof(b));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace zandrel::utils
