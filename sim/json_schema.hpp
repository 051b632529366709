// A small JSON-schema checker for the entity store: the keywords the server's entity types use
// ($ref to local definitions, $defs/definitions, type, enum, const, properties, required,
// additionalProperties, minProperties/maxProperties, items, minItems/maxItems, uniqueItems,
// minLength/maxLength, pattern, minimum/maximum and their exclusive forms, allOf/anyOf/oneOf/not,
// and the formats "date-time", "email", "uri" and "ipv4"). Other keywords
// (annotations, unknown formats) are ignored, as a validator ignores what it does not know.
#pragma once

#include <string>
#include <vector>

#include "state.hpp"

namespace zandrel::sim {

// The violations of `document` against `schema`, each "<JSON pointer>: <problem>" ("/" for the
// document itself); empty when the document is valid.
std::vector<std::string> ValidateJsonSchema(const Json& schema, const Json& document);

// RFC 3339 date-time text ("2024-05-01T10:00:00.123456789Z", "...+02:00").
bool IsDateTime(const std::string& text);
// An e-mail address ("local@domain"), an absolute URI ("scheme:..."), a dotted IPv4 address.
bool IsEmail(const std::string& text);
bool IsUri(const std::string& text);
bool IsIpv4(const std::string& text);

}  // namespace zandrel::sim
