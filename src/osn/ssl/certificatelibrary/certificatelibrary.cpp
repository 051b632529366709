/*
 * Finds, adds and assigns consumers to certificates in the server's library. Certificates are
 * matched by their PEM text, trimmed the same way when searching and when storing, so an entry
 * added here can be found again from the same input. Consumers hang below an entry's id, which the
 * caller gets from the lookup.
 */
#include "osn/ssl/certificatelibrary/certificatelibrary.hpp"

#include "osn/paging.hpp"

namespace zandrel::osn::ssl::certificatelibrary {
namespace {

constexpr const char* kLibrary = "/cloudapi/1.0.0/ssl/certificateLibrary";

std::string ConsumersUrl(const std::string& id) {
  return std::string(kLibrary) + "/" + id + "/consumers";
}

// Returns a view into `text`, so the text must outlive the result. For "\n\nAB\n", first is 2 and
// last is 3, which gives the two characters "AB". Text made only of line feeds gives an empty
// view.
std::string_view TrimLineFeeds(std::string_view text) {
  size_t first = text.find_first_not_of('\n');
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of('\n');
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<LibraryCertificate> FindLibraryCertificate(Client& client, std::string_view pem) {
  // All pages are fetched and the comparison is made here, so the cost grows with the size of the
  // library.
  std::vector<LibraryCertificate> entries =
      GetAllPages<LibraryCertificate>(client, "", kLibrary, {}).values;
  std::string_view wanted = TrimLineFeeds(pem);
  for (auto& e : entries) {
    if (TrimLineFeeds(e.certificate) == wanted) return std::move(e);
  }
  return std::nullopt;
}

void CreateLibraryCertificate(Client& client, const std::string& alias, std::string_view pem) {
  LibraryCertificate entry;
  entry.alias = alias;
  entry.certificate = std::string(TrimLineFeeds(pem));
  client.Post(PostRequestParams{.url = kLibrary,
                                .accept = client.HeaderJSONAccept(),
                                .content_type = Client::HeaderJSONContentType(),
                                .body = json::ToJson(entry),
                                .expected_status_codes = {200, 201, 202}});
}

std::vector<EntityReference> GetLibraryCertificateConsumers(Client& client, const std::string& id) {
  return GetAllPages<EntityReference>(client, "", ConsumersUrl(id), {}).values;
}

void AddLibraryCertificateConsumer(Client& client, const std::string& id,
                                   const EntityReference& consumer) {
  client.Post(PostRequestParams{.url = ConsumersUrl(id),
                                .accept = client.HeaderJSONAccept(),
                                .content_type = Client::HeaderJSONContentType(),
                                .body = json::ToJson(consumer),
                                .expected_status_codes = {200, 201, 202}});
}

// The PUT replaces the whole list, where AddLibraryCertificateConsumer posts a single reference.
// To keep the present consumers, include them in `consumers`.
void UpdateLibraryCertificateConsumers(Client& client, const std::string& id,
                                       const std::vector<EntityReference>& consumers) {
  client.Put(PutRequestParams{.url = ConsumersUrl(id),
                              .accept = client.HeaderJSONAccept(),
                              .content_type = Client::HeaderJSONContentType(),
                              .body = json::ToJson(EntityReferenceList{consumers}),
                              .expected_status_codes = {200, 201, 202}});
}

}  // namespace zandrel::osn::ssl::certificatelibrary
