// The server's certificate library: named certificates that other server objects use, each with
// a list of consumers (references to those objects).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/references.hpp"

namespace zandrel::osn::ssl::certificatelibrary {

struct LibraryCertificate {
  std::string id;
  std::string alias;
  std::string certificate;  // PEM
  // Never set by the tool.
  std::string private_key;
  std::string private_key_passphrase;
  std::string description;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("id", &LibraryCertificate::id), json::F("alias", &LibraryCertificate::alias),
        json::F("certificate", &LibraryCertificate::certificate),
        json::F("privateKey", &LibraryCertificate::private_key, json::kOmitEmpty),
        json::F("privateKeyPassphrase", &LibraryCertificate::private_key_passphrase,
                json::kOmitEmpty),
        json::F("description", &LibraryCertificate::description, json::kOmitEmpty));
  }
};

// The first entry whose certificate equals `pem` once leading and trailing line feeds are
// trimmed from both (carriage returns and blanks count), or none.
std::optional<LibraryCertificate> FindLibraryCertificate(Client& client, std::string_view pem);
// Adds an entry with the alias and the PEM text trimmed of leading and trailing line feeds. The
// answer is not read: the caller finds the new entry to learn its id.
void CreateLibraryCertificate(Client& client, const std::string& alias, std::string_view pem);
std::vector<EntityReference> GetLibraryCertificateConsumers(Client& client, const std::string& id);
void AddLibraryCertificateConsumer(Client& client, const std::string& id,
                                   const EntityReference& consumer);
// The entry's consumers become exactly `consumers`.
void UpdateLibraryCertificateConsumers(Client& client, const std::string& id,
                                       const std::vector<EntityReference>& consumers);

}  // namespace zandrel::osn::ssl::certificatelibrary
