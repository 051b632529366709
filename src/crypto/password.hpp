// Passwords drawn from rules: per character class a minimum and a maximum count, a length range
// and the symbol characters.
#pragma once

#include <string>
#include <string_view>

namespace zandrel::crypto {

// The 30 printable ASCII punctuation characters other than the double quote and the backslash.
inline constexpr std::string_view kDefaultPasswordSymbols = "!#$%&'()*+,-./:;<=>?@[]^_`{|}~";

// A maximum below 0 means no limit. A class takes part when its minimum is at least 1 or its
// maximum is not 0 (the symbols also need a non-empty symbol list); a negative minimum counts as
// 0. Fields left at their defaults take no part and set no length.
struct PasswordFactory {
  int min_lower_letters = 0;
  int max_lower_letters = 0;
  int min_upper_letters = 0;
  int max_upper_letters = 0;
  int min_digits = 0;
  int max_digits = 0;
  int min_symbols = 0;
  int max_symbols = 0;
  int min_length = 0;
  // 0 or below: the length is not drawn.
  int max_length = 0;
  // Symbol characters (UTF-8; each character counts once; NUL characters are left out).
  std::string symbols;

  // A new password from the secure random source: first every class's minimum, in random class
  // order, then characters of random classes below their maximum up to the length. Throws when
  // the maximums leave positions that no class may fill.
  std::string Next() const;
};

// One lower-case letter, upper-case letter, digit and symbol at least, no class limits, 8 to 20
// characters, the default symbols.
PasswordFactory NewPasswordFactory();

}  // namespace zandrel::crypto
