// The secrets this run knows (password, tokens, encryption key, decrypted secure values,
// generated passwords), gathered in one process-wide registry, and masking of text that came
// from outside (an action's output) before it is logged, shown or stored.
//
// The server client, the ciphers, the password generator and the property bag feed the
// registry as they learn a secret; the action runner masks every text it takes from an action.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/binding.hpp"

namespace zandrel::utils {

// What stands for a secret in masked text (HTTP trace logs use the same mark).
inline constexpr std::string_view kSecretMark = "[REDACTED]";
// Shorter values are not registered: masking every occurrence of a few common characters would
// garble ordinary text while telling what the secret is.
inline constexpr std::size_t kMinSecretBytes = 4;

// Registers a secret, and every form it takes inside a JSON text that a common JSON writer
// produces when that differs: quotes, backslashes and control characters escaped, and, in any
// combination, non-ASCII letters, "<", ">", "&" (with U+2028, U+2029) and "/" written as escapes
// (\u00f6 or \u00F6). Thread-safe.
void RegisterSecret(std::string_view secret);
// Registers a secure value: a text as itself; any other value by its compact JSON text and by
// every text and number inside it.
void RegisterSecretValue(const json::Json& value);

// `text` with every occurrence of a registered secret replaced by kSecretMark; overlapping or
// adjacent occurrences become one mark. Linear in the text's length for any number of secrets
// (times the logarithm of their count). Thread-safe.
std::string MaskSecrets(std::string_view text);
// A copy of `value` whose texts (object keys included) are masked; a number or boolean whose
// text holds a secret becomes the masked text.
json::Json MaskSecretsInValue(const json::Json& value);
// Whether `text` holds a registered secret.
bool HoldsSecret(std::string_view text);
// Whether a text (object keys included) or a number inside `value` holds a registered secret.
bool HoldsSecretValue(const json::Json& value);

// `text` cut to its first `limit` bytes (never inside a UTF-8 character), followed by a note of
// how many bytes were cut; unchanged when it is not longer.
std::string CutText(std::string text, std::size_t limit);

namespace detail {
// Forgets every registered secret (tests only).
void ForgetSecrets();
}  // namespace detail

}  // namespace zandrel::utils
