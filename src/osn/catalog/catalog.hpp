// Catalogs of the landing zone and their items: reading catalogs and items, creating media and
// Ivra template items, uploading their content, cancelling their running tasks and deleting
// items. The two uploads decide what happens when the catalog already holds an item of the same
// name (letter case counts): reuse it, replace it, or add another. Every request names the
// organization it is given (tenant context).
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/references.hpp"
#include "ova/ova.hpp"

namespace zandrel::osn::catalog {

// What an upload does with a same-named item: reuse it, replace it (cancel its tasks, delete
// it, upload anew); any other value adds a new item beside it.
inline constexpr int kUploadModeReuse = 0;
inline constexpr int kUploadModeReplace = 1;
inline constexpr int kUploadModeAdd = 2;

// An item's entity is an Ivra template when its id begins with this.
inline constexpr const char* kIvraTemplateUrnPrefix = "urn:tarvex:ivratemplate:";

struct CatalogItems {
  std::vector<EntityReference> catalog_item;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("catalogItem", &CatalogItems::catalog_item, json::kNullIfEmpty));
  }
};

struct Catalog {
  std::string name;
  std::string id;
  std::string description;
  CatalogItems catalog_items;
  int64_t version_number = 0;
  int64_t size = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &Catalog::name),
                           json::F("id", &Catalog::id, json::kOmitEmpty),
                           json::F("description", &Catalog::description, json::kOmitEmpty),
                           json::F("catalogItems", &Catalog::catalog_items),
                           json::F("versionNumber", &Catalog::version_number, json::kOmitEmpty),
                           json::F("size", &Catalog::size, json::kOmitEmpty));
  }
};

struct CatalogItem {
  std::string name;
  std::string id;
  std::string description;
  EntityReference entity;  // the media or template behind the item; its id is a URN
  int64_t version_number = 0;
  int64_t size = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &CatalogItem::name),
                           json::F("id", &CatalogItem::id, json::kOmitEmpty),
                           json::F("description", &CatalogItem::description, json::kOmitEmpty),
                           json::F("entity", &CatalogItem::entity),
                           json::F("versionNumber", &CatalogItem::version_number, json::kOmitEmpty),
                           json::F("size", &CatalogItem::size, json::kOmitEmpty));
  }
};

// GET "/api/catalog/<id>".
Catalog Get(Client& client, const std::string& catalog_id, const std::string& organization_id);
// GET "/api/catalogItem/<id>".
CatalogItem GetCatalogItem(Client& client, const std::string& item_id,
                           const std::string& organization_id);
// DELETE "/api/catalogItem/<id>"; expects 204.
void DeleteCatalogItem(Client& client, const std::string& item_id,
                       const std::string& organization_id);
// A new media item of `size` bytes; its entity is the new media.
CatalogItem CreateMedia(Client& client, const std::string& catalog_id,
                        const std::string& organization_id, const std::string& name,
                        const std::string& image_type, int64_t size);
// A new, empty Ivra template item.
CatalogItem CreateIvraTemplate(Client& client, const std::string& catalog_id,
                               const std::string& organization_id, const std::string& name,
                               const std::string& description);
// Cancel the running tasks of the media (of the template) behind an item; an item of the other
// kind needs nothing.
void CancelMediaTasks(Client& client, const std::string& item_id,
                      const std::string& organization_id);
void CancelIvraTemplateTasks(Client& client, const std::string& item_id,
                             const std::string& organization_id);

// Uploads a local file as media; the image type is the file's extension in lower case.
CatalogItem UploadMediaFile(Client& client, const std::string& catalog_id,
                            const std::string& organization_id, const std::string& item_name,
                            const std::string& file_path, int mode);
// Uploads an OVA package as an Ivra template. With the reuse mode a same-named item is answered
// when its import ends well, and is otherwise cancelled, deleted and uploaded anew.
CatalogItem UploadIvraTemplateFile(Client& client, const std::string& catalog_id,
                                   const std::string& organization_id, const std::string& item_name,
                                   const std::string& description, ova::Appliance& appliance,
                                   int mode);

}  // namespace zandrel::osn::catalog
