/*
 * Reads media records, uploads one local file to a media and cancels its tasks. UploadMediaFile
 * puts the transfer and the server's import tasks on one progress display, because the imports
 * wait for the file while it is being sent. MediaTransfer ties the two together: a failed transfer
 * cancels the imports and keeps its own exception, which UploadMediaFile then prefers over the
 * errors of the cancelled tasks. CancelTasks reads the media anew to find what is still running.
 */
#include "osn/media/media.hpp"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "logging/logging.hpp"
#include "osn/ivra/transfer_link.hpp"
#include "osn/task/task.hpp"
#include "osn/transfer.hpp"
#include "progress/progress.hpp"

namespace zandrel::osn::media {

Media GetMedia(Client& client, const std::string& media_id, const std::string& organization_id) {
  GetRequestParams params;
  params.organization_id = organization_id;
  // The id is reduced to its UUID, so a longer form that ends in the UUID works too.
  params.url = "/api/media/" + LastUuid(media_id);
  params.accept = client.HeaderJSONPlusAccept();
  params.content_type = Client::HeaderJSONPlusContentType();
  params.expected_status_codes = {200};
  Media media;
  client.GetEntity(params, media);
  return media;
}

namespace {

// The transfer of a media file; when it fails, the server's import tasks waiting for the file
// are cancelled, so that their trackers end at once instead of waiting for a file that never
// comes.
class MediaTransfer : public progress::Operation {
 public:
  MediaTransfer(Client& client, std::shared_ptr<TransferOperation> transfer,
                std::vector<std::string> import_task_ids, std::string organization_id)
      : client_(client),
        transfer_(std::move(transfer)),
        import_task_ids_(std::move(import_task_ids)),
        organization_id_(std::move(organization_id)) {}

  progress::TrackerPtr GetTracker() override { return transfer_->GetTracker(); }

  // Passes the transfer's result through. On failure it stores the exception, asks for the
  // cancelling of each import task and rethrows, so the display still sees the operation fail.
  std::any Run() override {
    try {
      return transfer_->Run();
    } catch (...) {
      failure_ = std::current_exception();
      for (const auto& id : import_task_ids_) {
        // Each request has its own try block, so one that fails is logged and the remaining tasks
        // are still asked to cancel.
        try {
          task::RequestCancel(client_, id, organization_id_);
        } catch (const std::exception& e) {
          logging::Debugf("Cancelling the import task {} failed: {}", id, e.what());
        }
      }
      // Rethrows the transfer's exception, not one from a cancel request, as those were handled
      // inside the loop.
      throw;
    }
  }

  // The transfer's failure, when it failed.
  std::exception_ptr Failure() const { return failure_; }

 private:
  Client& client_;
  std::shared_ptr<TransferOperation> transfer_;
  std::vector<std::string> import_task_ids_;
  std::string organization_id_;
  // Null until the transfer fails. UploadMediaFile reads it after the display has run.
  std::exception_ptr failure_;
};

}  // namespace

void UploadMediaFile(Client& client, const Media& media, const std::string& local_path,
                     const std::string& organization_id) {
  // A named empty list lets the reference below bind to either side without copying; it has to
  // live as long as that reference.
  const std::vector<FileType> none;
  const std::vector<FileType>& files = media.files ? media.files->file : none;
  if (files.empty()) throw errors::Newf("media '{}' lists no file to upload", media.name);
  if (files.size() > 1) {
    throw errors::Newf("media '{}' lists {} files to upload, but a single local file is given",
                       media.name, files.size());
  }
  // A missing or refused link throws here, before the display runs.
  std::string url = ivra::TransferLink(client, files.front());

  std::vector<std::string> import_task_ids;
  if (media.tasks) {
    for (const auto& t : media.tasks->task) import_task_ids.push_back(t.id);
  }
  // Kept in a variable of its own besides being tracked, since Failure() is asked for after the
  // run.
  auto transfer = std::make_shared<MediaTransfer>(
      client,
      std::make_shared<TransferOperation>(client.WithLogging(false), url, organization_id,
                                          local_path, "Uploading file"),
      import_task_ids, organization_id);
  progress::Progress display;
  display.Track(transfer);
  task::ProgressOptions options;
  options.message = "Importing file";
  // One tracker for each import task, next to the transfer's. A media without tasks gets the
  // transfer alone.
  for (const auto& id : import_task_ids) {
    display.Track(task::NewProgressOperation(client, id, organization_id, &options));
  }
  auto [results, ok] = display.Run();
  if (ok) return;
  // The transfer's error tells what went wrong; the cancelled imports only follow from it.
  if (transfer->Failure()) std::rethrow_exception(transfer->Failure());
  // The transfer itself went through, so the first task error found is the cause to report.
  for (const auto& r : results) {
    if (r.error) errors::Throw(r.error);
  }
  throw errors::Newf("upload of media '{}' failed", media.name);
}

void CancelTasks(Client& client, const std::string& media_id, const std::string& organization_id) {
  Media media = GetMedia(client, media_id, organization_id);
  // A media without a task record counts as having nothing to cancel, just like one whose tasks
  // have all ended.
  std::vector<task::Task> running =
      media.tasks ? task::FilterRunningTasks(media.tasks->task) : std::vector<task::Task>{};
  if (running.empty()) return;
  // All requests are sent before any waiting starts, so the waits below overlap instead of adding
  // up.
  for (const auto& r : running) r.RequestCancel(client, "");
  progress::Progress display;
  for (const auto& r : running) {
    task::ProgressOptions options;
    options.message = fmt::format("Canceling {}", r.operation_name);
    options.undetermined = true;
    options.limit = std::chrono::minutes(10);
    options.delay = std::chrono::seconds(5);
    options.ignore_failed_state = true;
    display.Track(task::NewProgressOperation(client, r.id, "", &options));
  }
  auto [results, ok] = display.Run();
  if (!ok) {
    for (const auto& r : results) {
      if (r.error) logging::Debugf("Cancelling a media task failed: {}", r.error->Text());
    }
    throw errors::New("error while canceling running media tasks");
  }
}

}  // namespace zandrel::osn::media
