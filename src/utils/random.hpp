// Random values. Identifiers that protect nothing (the execution id) come from a process-wide
// pseudo-random generator seeded from the clock; everything else (salts, nonces, generated
// passwords, UUIDs, shuffles) comes from OpenSSL's secure source. A failure of the secure source
// throws errors::ZandrelError ("secure random source failed: ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::utils {

// Seeds the pseudo-random generator with the current time in nanoseconds since the Unix epoch.
// The entry point calls it at start; a generator used before that seeds itself the same way.
void SeedPseudoRandom();

// n characters drawn uniformly from a-z, A-Z, 1-9 and 0 with the pseudo-random generator. Safe
// to call from any thread.
std::string PseudoRandomString(std::size_t n);

// n bytes from the secure source.
std::vector<uint8_t> PseudoRandomBytes(std::size_t n);

// Uniform in 0 .. n - 1 from the secure source; n must be above 0.
int64_t PseudoRandomNumber(int64_t n);

// Uniform in low .. high, both included, from the secure source; low must not be above high.
int64_t PseudoRandomNumberInRange(int64_t low, int64_t high);

// A random version-4 UUID in canonical lower-case form, from the secure source.
std::string NewUuid();

namespace detail {
// Uniform in 0 .. bound - 1 from the secure source (bound 0 means the whole 64-bit range).
uint64_t SecureUniform(uint64_t bound);
}  // namespace detail

// Shuffles the list in place (Fisher-Yates), with draws from the secure source.
template <typename T>
void ShuffleSlice(std::vector<T>& list) {
  for (std::size_t i = list.size(); i > 1; --i) {
    auto j = static_cast<std::size_t>(detail::SecureUniform(i));
    using std::swap;
    swap(list[i - 1], list[j]);
  }
}

}  // namespace zandrel::utils
