#include "osn/catalog/catalog.hpp"

#include <algorithm>

#include "errors/errors.hpp"
#include "logging/logging.hpp"
#include "osn/ivra/template_upload.hpp"
#include "osn/media/media.hpp"
#include "osn/transfer.hpp"

namespace zandrel::osn::catalog {
namespace {

constexpr const char* kMediaContentType = "application/vnd.quorix.tarvex.media+json;charset=UTF-8";
constexpr const char* kTemplateContentType =
    "application/vnd.quorix.tarvex.uploadIvraTemplateParams+json;charset=UTF-8";

bool IsIvraTemplate(const EntityReference& entity) {
  return entity.id.rfind(kIvraTemplateUrnPrefix, 0) == 0;
}

// The first item of the catalog whose name equals `name` exactly.
const EntityReference* FindSameNamed(const Catalog& catalog, const std::string& name) {
  for (const auto& item : catalog.catalog_items.catalog_item) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

CatalogItem Upload(Client& client, const std::string& catalog_id,
                   const std::string& organization_id, const char* content_type,
                   const json::Json& body) {
  PostRequestParams params;
  params.organization_id = organization_id;
  params.url = "/api/catalog/" + LastUuid(catalog_id) + "/action/upload";
  params.accept = client.HeaderJSONPlusAccept();
  params.content_type = content_type;
  params.body = body;
  params.expected_status_codes = {201};
  CatalogItem item;
  client.PostEntity(params, item);
  return item;
}

// The extension of the path's last element, from its last ".", the dot included.
std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

std::string LowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

Catalog Get(Client& client, const std::string& catalog_id, const std::string& organization_id) {
  GetRequestParams params;
  params.organization_id = organization_id;
  params.url = "/api/catalog/" + LastUuid(catalog_id);
  params.accept = client.HeaderJSONPlusAccept();
  params.content_type = Client::HeaderJSONPlusContentType();
  params.expected_status_codes = {200};
  Catalog catalog;
  client.GetEntity(params, catalog);
  return catalog;
}

CatalogItem GetCatalogItem(Client& client, const std::string& item_id,
                           const std::string& organization_id) {
  GetRequestParams params;
  params.organization_id = organization_id;
  params.url = "/api/catalogItem/" + LastUuid(item_id);
  params.accept = client.HeaderJSONPlusAccept();
  params.content_type = Client::HeaderJSONPlusContentType();
  params.expected_status_codes = {200};
  CatalogItem item;
  client.GetEntity(params, item);
  return item;
}

void DeleteCatalogItem(Client& client, const std::string& item_id,
                       const std::string& organization_id) {
  DeleteRequestParams params;
  params.organization_id = organization_id;
  params.url = "/api/catalogItem/" + LastUuid(item_id);
  params.accept = client.HeaderJSONPlusAccept();
  params.expected_status_codes = {204};
  client.Delete(params);
}

CatalogItem CreateMedia(Client& client, const std::string& catalog_id,
                        const std::string& organization_id, const std::string& name,
                        const std::string& image_type, int64_t size) {
  return Upload(client, catalog_id, organization_id, kMediaContentType,
                json::Json{{"name", name}, {"size", size}, {"imageType", image_type}});
}

CatalogItem CreateIvraTemplate(Client& client, const std::string& catalog_id,
                               const std::string& organization_id, const std::string& name,
                               const std::string& description) {
  return Upload(client, catalog_id, organization_id, kTemplateContentType,
                json::Json{{"name", name}, {"description", description}});
}

void CancelMediaTasks(Client& client, const std::string& item_id,
                      const std::string& organization_id) {
  CatalogItem item = GetCatalogItem(client, item_id, organization_id);
  if (IsIvraTemplate(item.entity)) return;
  media::CancelTasks(client, item.entity.id, organization_id);
}

void CancelIvraTemplateTasks(Client& client, const std::string& item_id,
                             const std::string& organization_id) {
  CatalogItem item = GetCatalogItem(client, item_id, organization_id);
  if (!IsIvraTemplate(item.entity)) return;
  ivra::CancelTemplateTasks(client, item.entity.id);
}

CatalogItem UploadMediaFile(Client& client, const std::string& catalog_id,
                            const std::string& organization_id, const std::string& item_name,
                            const std::string& file_path, int mode) {
  // The file is opened first: a missing file fails before the catalog is read.
  FileTransferSource file(file_path);
  std::string extension = Extension(file_path);
  int64_t size = file.Size();
  // Checked before anything on the server changes: a replace would otherwise delete the item in
  // place and then fail.
  std::string image_type = LowerAscii(extension.empty() ? "" : extension.substr(1));
  if (image_type.empty()) {
    throw errors::Newf("media file '{}' has no extension to tell its image type", file_path);
  }

  Catalog catalog = Get(client, catalog_id, organization_id);
  logging::Logger log = logging::WithFields({{"name", item_name}, {"catalog", catalog.name}});
  if (const EntityReference* existing = FindSameNamed(catalog, item_name)) {
    if (mode == kUploadModeReuse) return GetCatalogItem(client, existing->id, organization_id);
    if (mode == kUploadModeReplace) {
      log.Info("Deleting existing media from Ostrane catalog");
      CancelMediaTasks(client, existing->id, organization_id);
      DeleteCatalogItem(client, existing->id, organization_id);
    }
  }

  log.Info("Uploading media to Ostrane catalog");
  CatalogItem item = CreateMedia(client, catalog_id, organization_id, item_name, image_type, size);
  media::Media media = media::GetMedia(client, item.entity.id, organization_id);
  media::UploadMediaFile(client, media, file_path, organization_id);
  return item;
}

CatalogItem UploadIvraTemplateFile(Client& client, const std::string& catalog_id,
                                   const std::string& organization_id, const std::string& item_name,
                                   const std::string& description, ova::Appliance& appliance,
                                   int mode) {
  Catalog catalog = Get(client, catalog_id, organization_id);
  logging::Logger log = logging::WithFields({{"name", item_name}, {"catalog", catalog.name}});
  if (const EntityReference* existing = FindSameNamed(catalog, item_name)) {
    if (mode == kUploadModeReuse) {
      CatalogItem item = GetCatalogItem(client, existing->id, organization_id);
      try {
        ivra::WaitForTemplateFileUploadTasks(client, item.entity.id, organization_id);
        return item;
      } catch (const std::exception& e) {
        // An item whose import did not end well is removed and uploaded anew.
        logging::Debugf("Existing Ivra template '{}' is not usable: {}", item_name, e.what());
      }
      CancelIvraTemplateTasks(client, existing->id, organization_id);
      DeleteCatalogItem(client, existing->id, organization_id);
    } else if (mode == kUploadModeReplace) {
      log.Info("Deleting existing Ivra Template from Ostrane catalog");
      CancelIvraTemplateTasks(client, existing->id, organization_id);
      DeleteCatalogItem(client, existing->id, organization_id);
    }
  }

  log.Info("Uploading Ivra Template to Ostrane catalog");
  CatalogItem item =
      CreateIvraTemplate(client, catalog_id, organization_id, item_name, description);
  ivra::UploadTemplateFile(client, item.entity.id, organization_id, appliance);
  return item;
}

}  // namespace zandrel::osn::catalog
