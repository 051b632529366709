// Media (ISO and floppy images) in a catalog: reading a media record, uploading a local file to
// the transfer link the media lists while following its import task, and cancelling its running
// tasks. Every request names the organization it is given (tenant context).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/ivra/records.hpp"
#include "osn/references.hpp"
#include "osn/task/task.hpp"

namespace zandrel::osn::media {

struct Media {
  std::string name;
  std::string id;
  int64_t size = 0;
  std::string image_type;
  std::optional<ivra::FilesList> files;  // the uploads the server expects
  std::optional<ivra::TasksInProgress> tasks;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &Media::name),
                           json::F("id", &Media::id, json::kOmitEmpty),
                           json::F("size", &Media::size), json::F("imageType", &Media::image_type),
                           json::F("files", &Media::files), json::F("tasks", &Media::tasks));
  }
};

// GET "/api/media/<id>"; expects 200.
Media GetMedia(Client& client, const std::string& media_id, const std::string& organization_id);

// Sends the local file to the one file the media lists and follows the media's tasks, all on one
// progress display; fails with the first failure to arrive. A media that lists no file, or more
// than one, is refused before anything is sent: one local file cannot serve several.
void UploadMediaFile(Client& client, const Media& media, const std::string& local_path,
                     const std::string& organization_id);

// Cancels the media's running tasks and waits until they have ended in any state.
void CancelTasks(Client& client, const std::string& media_id, const std::string& organization_id);

}  // namespace zandrel::osn::media
