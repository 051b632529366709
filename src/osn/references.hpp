// The reference records that every resource record of the server uses.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"

namespace zandrel::osn {

// A reference to a server object; each member is left out when empty.
struct EntityReference {
  std::string id;
  std::string name;
  std::string href;
  std::string type;

  // A new reference with only the id and the name.
  EntityReference ToReference() const { return EntityReference{id, name, "", ""}; }
  bool operator==(const EntityReference&) const = default;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &EntityReference::id, json::kOmitEmpty),
                           json::F("name", &EntityReference::name, json::kOmitEmpty),
                           json::F("href", &EntityReference::href, json::kOmitEmpty),
                           json::F("type", &EntityReference::type, json::kOmitEmpty));
  }
};

// The reference form of the server's older API; every member is always written.
struct ReferenceType {
  std::string id;
  std::string href;
  std::string name;
  std::string type;

  EntityReference ToReference() const { return EntityReference{id, name, href, type}; }

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &ReferenceType::id), json::F("href", &ReferenceType::href),
                           json::F("name", &ReferenceType::name),
                           json::F("type", &ReferenceType::type));
  }
};

// A link of an older-API resource: the reference members at the same level, then "rel".
struct LinkType {
  ReferenceType reference;
  std::string rel;

  EntityReference ToReference() const { return reference.ToReference(); }

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("", &LinkType::reference, json::kInline),
                           json::F("rel", &LinkType::rel));
  }
};

// A file of a media or template upload; its upload URL is the "href" of its first link.
struct FileType {
  std::string name;
  std::string id;
  int64_t size = 0;
  std::vector<LinkType> link;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &FileType::name),
                           json::F("id", &FileType::id, json::kOmitEmpty),
                           json::F("size", &FileType::size), json::F("link", &FileType::link));
  }
};

// The body of rights assignments.
struct EntityReferenceList {
  std::vector<EntityReference> values;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("values", &EntityReferenceList::values));
  }
};

}  // namespace zandrel::osn
