/*
 * Sends the members of a package to a template on the server and follows the server's work on
 * them. UploadTemplateFile runs the phases strictly in order, and each phase reads the template
 * afresh, because its file list, tasks and status change on the server in between. Within a phase
 * the uploads and waits are operations tracked on one progress display, whose Run returns their
 * results and a success flag. An upload pulls its chunks through an EntrySource and holds mere
 * references to the package, so the phase must keep the member handles until the display is done.
 * CancelTemplateTasks stands apart from this sequence.
 */
#include "osn/ivra/template_upload.hpp"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "logging/logging.hpp"
#include "osn/ivra/ivra.hpp"
#include "osn/ivra/transfer_link.hpp"
#include "osn/task/task.hpp"
#include "osn/transfer.hpp"
#include "progress/progress.hpp"
#include "utils/text.hpp"

namespace zandrel::osn::ivra {
namespace {

// A package member as the source of a chunked transfer. Chunks are read in order; a chunk sent
// again (a retry) reads the member anew from its start up to the chunk, since a member inside an
// archive can only be read forward.
class EntrySource : public TransferSource {
 public:
  EntrySource(ova::Appliance& appliance, ova::ApplianceEntry& entry)
      : appliance_(appliance), entry_(entry) {}

  // Moves the member forward to the offset, then returns what a single Read gives. For the next
  // chunk in order the offset equals pos_, so nothing is reopened or skipped. A retry at 100 with
  // pos_ at 200 reopens the member, skips 100 bytes and reads from there.
  size_t ReadAt(int64_t offset, char* buffer, size_t size) override {
    if (offset < pos_) Reopen();
    char scratch[65536];
    // Bytes ahead of the chunk are read and dropped. From pos_ 0 to offset 150000, full reads take
    // 65536, 65536 and 18928 bytes; the cap by the remaining distance keeps pos_ from passing the
    // offset.
    while (pos_ < offset) {
      size_t want = static_cast<size_t>(std::min<int64_t>(offset - pos_, sizeof(scratch)));
      size_t n = Current().Read(scratch, want);
      // The member ended before the offset. Without this exit the loop would spin, since pos_ no
      // longer grows.
      if (n == 0) return 0;
      pos_ += static_cast<int64_t>(n);
    }
    size_t n = Current().Read(buffer, size);
    pos_ += static_cast<int64_t>(n);
    return n;
  }

 private:
  ova::ApplianceEntry& Current() { return reopened_ ? *reopened_ : entry_; }
  // Finds the member again by its exact name. From here on Current() yields the new handle, and
  // pos_ restarts at 0 to match it.
  void Reopen() {
    std::string name = entry_.Name();
    reopened_ = appliance_.FindEntry([&](std::string_view n) { return n == name; });
    pos_ = 0;
  }

  ova::Appliance& appliance_;
  ova::ApplianceEntry& entry_;
  ova::ApplianceEntryPtr reopened_;
  // Bytes taken from Current() so far, skipped ones included. It starts at 0, so the entry must be
  // unread when the source is built.
  int64_t pos_ = 0;
};

// Sends one package member to a transfer URL, counting the bytes on a tracker (a chunk sent
// again is not counted again).
class EntryUploadOperation : public progress::Operation {
 public:
  EntryUploadOperation(ClientPtr client, std::string url, std::string organization_id,
                       ova::Appliance& appliance, ova::ApplianceEntry& entry,
                       const std::string& message)
      : client_(std::move(client)),
        url_(std::move(url)),
        organization_id_(std::move(organization_id)),
        appliance_(appliance),
        entry_(entry),
        tracker_(
            std::make_shared<progress::Tracker>(message, entry.Size(), progress::Units::kBytes)) {}

  progress::TrackerPtr GetTracker() override { return tracker_; }
  std::any Run() override {
    EntrySource source(appliance_, entry_);
    // The callback captures its own share of the tracker instead of this operation.
    progress::TrackerPtr tracker = tracker_;
    TransferReader(*client_, url_, organization_id_, source, entry_.Size(),
                   [tracker](int64_t bytes) { tracker->Increment(bytes); });
    return {};
  }

 private:
  ClientPtr client_;
  std::string url_, organization_id_;
  // Both are references, so the package and the member handle must outlive the operation.
  ova::Appliance& appliance_;
  ova::ApplianceEntry& entry_;
  progress::TrackerPtr tracker_;
};

// Waits until the server has read the descriptor: the template then lists more than one file,
// or is ready at once.
class DeployTemplateOvfOperation : public progress::Operation {
 public:
  DeployTemplateOvfOperation(ClientPtr client, std::string template_id)
      : client_(std::move(client)),
        template_id_(std::move(template_id)),
        tracker_(std::make_shared<progress::Tracker>("Importing OVF file", 1)) {}

  progress::TrackerPtr GetTracker() override { return tracker_; }
  // Polls at once, then every 3 s counted from the start of one request to the start of the next:
  // after a request of 1 s it sleeps 2 s, after one of 4 s it asks again immediately. The returned
  // template becomes the operation's result.
  std::any Run() override {
    const utils::TimePoint first = utils::Now();
    const utils::TimePoint last_allowed = first + kOvfDeployLimit;
    utils::TimePoint due = first;
    for (;;) {
      utils::TimePoint now = utils::Now();
      if (due > now) utils::Sleep(due - now);
      utils::TimePoint started = utils::Now();
      VirtualApplicationTemplate t = GetTemplate(*client_, template_id_);
      if (t.files.file.size() > 1 || t.status == kStatusPoweredOff) {
        tracker_->SetValue(1);
        return t;
      }
      due = started + kOvfDeployDelay;
      // Tested before sleeping, so the wait gives up without first sleeping towards a poll it
      // would not make. A poll due exactly 300 s after the first still takes place.
      if (due > last_allowed) break;
    }
    throw errors::New("timed out while waiting for Ivra Template deployment");
  }

 private:
  ClientPtr client_;
  std::string template_id_;
  progress::TrackerPtr tracker_;
};

// The phases throw one summarizing error, so the text of each single failure is kept in the debug
// log here.
void LogFailures(const std::vector<progress::OperationResult>& results) {
  for (const auto& r : results) {
    if (r.error) logging::Debugf("Ivra template upload operation failed: {}", r.error->Text());
  }
}

using HandledEntries = std::map<std::string, ova::ApplianceEntryPtr>;

void UploadTemplateOvfFile(Client& client, const std::string& template_id,
                           const std::string& organization_id, ova::Appliance& appliance) {
  ClientPtr reader = client.WithLogging(progress::IsSilent());
  ClientPtr sender = client.WithLogging(false);
  VirtualApplicationTemplate t = GetTemplate(*reader, template_id);

  // Marks the names already taken, so a file listed twice is sent once, and holds the member
  // handles the operations refer to. Being declared before the display, it is destroyed after it.
  HandledEntries handled;
  progress::Progress display;
  for (const auto& file : t.files.file) {
    if (handled.count(file.name) > 0 || !ova::IsDescriptorName(file.name)) continue;
    std::string url = TransferLink(client, file);
    // The package's own descriptor, whatever the server calls the file.
    ova::ApplianceEntryPtr& entry = handled[file.name];
    entry = appliance.FindEntry(ova::IsDescriptorName);
    display.Track(std::make_shared<EntryUploadOperation>(sender, url, organization_id, appliance,
                                                         *entry, "Uploading OVF file"));
  }
  display.Track(std::make_shared<DeployTemplateOvfOperation>(reader, template_id));
  auto [results, ok] = display.Run();
  if (ok) return;
  LogFailures(results);
  // Only an error in the first result is passed on with its cause; a failure further back ends in
  // the general message below.
  if (!results.empty() && results.front().error) {
    throw *errors::Wrap(results.front().error, {"failed to upload OVF file. Error"});
  }
  throw errors::New("failed to upload OVF file");
}

void UploadTemplateOtherFile(Client& client, const std::string& template_id,
                             const std::string& organization_id, ova::Appliance& appliance) {
  ClientPtr reader = client.WithLogging(progress::IsSilent());
  ClientPtr sender = client.WithLogging(false);
  VirtualApplicationTemplate t = GetTemplate(*reader, template_id);
  // Without import tasks nothing more is sent; whether the template is ready is left to
  // WaitForTemplateFileUploadTasks.
  if (t.tasks.task.empty()) return;

  HandledEntries handled;
  progress::Progress display;
  for (const auto& file : t.files.file) {
    if (handled.count(file.name) > 0 || ova::IsDescriptorName(file.name)) continue;
    std::string url = TransferLink(client, file);
    ova::ApplianceEntryPtr& entry = handled[file.name];
    // Unlike the descriptor, these members are looked up by the name the server lists, ignoring
    // letter case.
    entry = appliance.FindEntry(
        [&](std::string_view name) { return utils::EqualFold(name, file.name); });
    display.Track(std::make_shared<EntryUploadOperation>(sender, url, organization_id, appliance,
                                                         *entry, "Uploading OVA content"));
  }
  auto [results, ok] = display.Run();
  if (ok) return;
  LogFailures(results);
  throw errors::New("failed to upload OVA file(s)");
}

}  // namespace

void UploadTemplateFile(Client& client, const std::string& template_id,
                        const std::string& organization_id, ova::Appliance& appliance) {
  // The order matters: the server lists the further files only once it has read the descriptor. An
  // error thrown by one phase keeps the next from starting.
  UploadTemplateOvfFile(client, template_id, organization_id, appliance);
  UploadTemplateOtherFile(client, template_id, organization_id, appliance);
  WaitForTemplateFileUploadTasks(client, template_id, organization_id);
}

void WaitForTemplateFileUploadTasks(Client& client, const std::string& template_id,
                                    const std::string& organization_id) {
  ClientPtr reader = client.WithLogging(progress::IsSilent());
  VirtualApplicationTemplate t = GetTemplate(*reader, template_id);
  // With no tasks listed, the status from the first read decides at once.
  if (!t.tasks.task.empty()) {
    progress::Progress display;
    task::ProgressOptions options;
    options.message = "Importing OVA content";
    options.limit = std::chrono::hours(2);
    options.delay = std::chrono::seconds(5);
    for (const auto& running : t.tasks.task) {
      display.Track(task::NewProgressOperation(*reader, running.id, organization_id, &options));
    }
    auto [results, ok] = display.Run();
    if (!ok) {
      LogFailures(results);
      throw errors::New("failed to upload OVA file(s)");
    }
    // The first read dates from before the tasks ended, so its status would be out of date for the
    // check below.
    t = GetTemplate(*reader, template_id);
  }
  if (t.status != kStatusPoweredOff) {
    throw errors::Newf("Ivra template is not in valid state. Expecting status to be {} but was {}",
                       kStatusPoweredOff, t.status);
  }
}

void CancelTemplateTasks(Client& client, const std::string& template_id) {
  ClientPtr reader = client.WithLogging(progress::IsSilent());
  VirtualApplicationTemplate t = GetTemplate(*reader, template_id);
  std::vector<task::Task> running = task::FilterRunningTasks(t.tasks.task);
  if (running.empty()) return;
  // Every cancel request goes out before the first wait, so the tasks can wind down side by side.
  for (const auto& r : running) r.RequestCancel(*reader, "");
  progress::Progress display;
  for (const auto& r : running) {
    task::ProgressOptions options;
    options.message = fmt::format("Canceling {}", r.operation_name);
    options.undetermined = true;
    options.limit = std::chrono::minutes(10);
    options.delay = std::chrono::seconds(5);
    // A cancelled task does not end in success, and that must not count as a failure of the
    // cancelling.
    options.ignore_failed_state = true;
    display.Track(task::NewProgressOperation(*reader, r.id, "", &options));
  }
  auto [results, ok] = display.Run();
  if (!ok) {
    LogFailures(results);
    throw errors::New("error while canceling running Ivra template tasks");
  }
}

}  // namespace zandrel::osn::ivra
