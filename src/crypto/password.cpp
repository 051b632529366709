/*
 * Draws a password by first paying every class's minimum and then filling up to the length from
 * classes that still have room. Next builds the list of participating classes, settles the length,
 * runs the two phases over pointers into that list, and throws when the maximums stop it short.
 * Lengths count characters, not bytes, so a multi-byte symbol counts as one.
 */
#include "crypto/password.hpp"

#include <algorithm>
#include <vector>

#include "errors/errors.hpp"
#include "utils/random.hpp"
#include "utils/secrets.hpp"

namespace zandrel::crypto {

namespace {

// During a draw remaining_minimum counts down to 0 while count goes up; a negative maximum means
// no limit.
struct CharacterClass {
  std::vector<std::string> characters;
  int remaining_minimum = 0;
  int maximum = 0;
  int count = 0;
};

// Splits UTF-8 text into its characters, so that a multi-byte symbol is never cut apart.
std::vector<std::string> SplitCharacters(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) {
      n = 4;
    } else if (lead >= 0xE0) {
      n = 3;
    } else if (lead >= 0xC0) {
      n = 2;
    }
    // A sequence cut off by the end of the text must not be read past it.
    n = std::min(n, text.size() - i);
    for (size_t k = 1; k < n; ++k) {
      // A broken sequence: take its lead byte on its own.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        n = 1;
        break;
      }
    }
    // A NUL is no character a password may hold.
    if (text[i] != '\0') out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<std::string> Range(char first, char last) {
  std::vector<std::string> out;
  for (char c = first; c <= last; ++c) out.emplace_back(1, c);
  return out;
}

// Needs n above 0; empty classes are never added and both loops stop on an empty list.
size_t Pick(size_t n) {
  return static_cast<size_t>(utils::PseudoRandomNumber(static_cast<int64_t>(n)));
}

const std::string& PickCharacter(const CharacterClass& c) {
  return c.characters[Pick(c.characters.size())];
}

}  // namespace

std::string PasswordFactory::Next() const {
  std::vector<CharacterClass> classes;
  auto add = [&](std::vector<std::string> characters, int minimum, int maximum) {
    minimum = std::max(minimum, 0);
    // The minimum is raised to 0 first, so -5 with maximum 0 leaves the class out.
    if (characters.empty() || (minimum < 1 && maximum == 0)) return;
    classes.push_back({std::move(characters), minimum, maximum, 0});
  };
  add(Range('a', 'z'), min_lower_letters, max_lower_letters);
  add(Range('A', 'Z'), min_upper_letters, max_upper_letters);
  add(Range('0', '9'), min_digits, max_digits);
  add(SplitCharacters(symbols), min_symbols, max_symbols);

  utils::ShuffleSlice(classes);

  long required = 0;
  for (const auto& c : classes) required += c.remaining_minimum;
  // The minimums win over max_length: three minimums of 10 with a maximum length of 20 give 30,
  // and no length is drawn.
  long length = std::max<long>(min_length, required);
  if (max_length > 0 && max_length > length) {
    length = static_cast<long>(utils::PseudoRandomNumberInRange(length, max_length));
  }

  std::string password;
  long placed = 0;

  // The pointers stay valid because the class list is not changed from here on.
  std::vector<CharacterClass*> owing;
  for (auto& c : classes) {
    if (c.remaining_minimum > 0) owing.push_back(&c);
  }
  while (!owing.empty()) {
    size_t i = Pick(owing.size());
    CharacterClass& c = *owing[i];
    password += PickCharacter(c);
    ++placed;
    ++c.count;
    if (--c.remaining_minimum == 0) owing.erase(owing.begin() + static_cast<long>(i));
  }

  std::vector<CharacterClass*> open;
  for (auto& c : classes) {
    // A class with minimum 3 and maximum 1 has already placed 3, so it keeps them but takes no
    // more.
    if (c.maximum < 0 || c.count < c.maximum) open.push_back(&c);
  }
  while (placed < length && !open.empty()) {
    size_t i = Pick(open.size());
    CharacterClass& c = *open[i];
    password += PickCharacter(c);
    ++placed;
    ++c.count;
    // The check for a positive maximum keeps unlimited classes in the list.
    if (c.maximum > 0 && c.count >= c.maximum) open.erase(open.begin() + static_cast<long>(i));
  }

  // Reached with too few characters only when every class is full.
  if (placed < length) {
    throw errors::Newf(
        "password rules cannot be met: the character class maximums allow {} of {} characters",
        placed, length);
  }
  // Registered before the caller can see it.
  utils::RegisterSecret(password);
  return password;
}

PasswordFactory NewPasswordFactory() {
  PasswordFactory f;
  f.min_lower_letters = 1;
  f.max_lower_letters = -1;
  f.min_upper_letters = 1;
  f.max_upper_letters = -1;
  f.min_digits = 1;
  f.max_digits = -1;
  f.min_symbols = 1;
  f.max_symbols = -1;
  f.min_length = 8;
  f.max_length = 20;
  f.symbols = std::string(kDefaultPasswordSymbols);
  return f;
}

}  // namespace zandrel::crypto
