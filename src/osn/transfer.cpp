/*
 * Sends a byte source to a URL as PUT requests, one after another, stopping at the first failure.
 * The size is cut into ranges, and each request gets a body that pulls its range from the source
 * while it is sent. These bodies share one high-water mark owned by the sending loop, which keeps
 * progress right when a chunk is repeated. The operation at the end wraps this path for a progress
 * display and feeds its tracker.
 */
#include "osn/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "osn/stages.hpp"

namespace zandrel::osn {
namespace {

// One chunk's bytes, read from the source at their offset each time the request is sent.
// Progress counts only bytes beyond the furthest point reached before, so a chunk sent again
// does not count twice.
class ChunkBody : public RequestBody {
 public:
  ChunkBody(TransferSource& source, int64_t start, int64_t end, int64_t* reported,
            const TransferProgress* progress)
      : source_(source),
        start_(start),
        end_(end),
        pos_(start),
        reported_(reported),
        progress_(progress) {}

  int64_t Size() const override { return end_ - start_; }
  void Rewind() override { pos_ = start_; }
  // Returns 0 at the chunk's end even if the source has more. A short read is fine, since the
  // position moves by what was really read.
  size_t Read(char* buffer, size_t size) override {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), end_ - pos_));
    if (want == 0) return 0;
    size_t n = source_.ReadAt(pos_, buffer, want);
    // Content-Range has already announced this end, so a source that runs out earlier, such as a
    // truncated file, must fail.
    if (n == 0) throw errors::Newf("transfer source ended at byte {} of {}", pos_, end_);
    pos_ += static_cast<int64_t>(n);
    if (pos_ > *reported_) {
      // With 60 bytes reported, a resent read from 50 to 80 reports 20; one ending at 60 or before
      // reports nothing.
      int64_t fresh = pos_ - *reported_;
      *reported_ = pos_;
      // The default callback is an empty std::function, which would throw if called.
      if (progress_ != nullptr && *progress_) (*progress_)(fresh);
    }
    return n;
  }

 private:
  TransferSource& source_;
  int64_t start_, end_, pos_;
  int64_t* reported_;
  const TransferProgress* progress_;
};

}  // namespace

FileTransferSource::FileTransferSource(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw errors::Wrap(errors::Newf("open {}: {}", path, std::strerror(errno)));
}

FileTransferSource::~FileTransferSource() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t FileTransferSource::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    throw errors::Wrap(errors::Newf("stat {}: {}", path_, std::strerror(errno)));
  }
  return static_cast<int64_t>(st.st_size);
}

// Reads at an absolute offset without moving the descriptor's own position, so a resent chunk
// needs no seek. Interrupted calls are repeated.
size_t FileTransferSource::ReadAt(int64_t offset, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw errors::Newf("read {}: {}", path_, std::strerror(errno));
  }
}

std::vector<std::pair<int64_t, int64_t>> TransferChunks(int64_t size) {
  std::vector<std::pair<int64_t, int64_t>> chunks;
  for (int64_t start = 0; start < size;) {
    int64_t end = std::min(start + kTransferChunkSize, size);
    // For 52429823 bytes the first end is 52428800, which leaves 1023, so the end moves to the
    // full size and one chunk results. One byte more leaves 1024 and gives two chunks.
    if (size - end < kTransferTailThreshold) end = size;
    chunks.emplace_back(start, end);
    start = end;
  }
  return chunks;
}

void TransferReader(Client& client, const std::string& url, const std::string& organization_id,
                    TransferSource& source, int64_t size, const TransferProgress& progress) {
  // An offset in the whole source, not in a chunk, so it carries over from one chunk to the next.
  int64_t reported = 0;
  for (auto [start, end] : TransferChunks(size)) {
    HttpRequest request;
    request.method = "PUT";
    request.url = client.Url(url);
    request.header.Set("Accept", client.HeaderJSONPlusAccept());
    request.header.Set("Content-Type", "application/*+xml;charset=utf-8");
    request.header.Set("Content-Range", fmt::format("bytes {} - {} / {}", start, end, size));
    if (!organization_id.empty()) {
      request.header.Set("X-QUORIX-TARVEX-TENANT-CONTEXT", LastUuid(organization_id));
    }
    // The body borrows the source, the mark and the callback, so all three must outlive it.
    request.body = std::make_shared<ChunkBody>(source, start, end, &reported, &progress);
    Response response = client.Do(std::move(request), {});
    if (response.status_code < 200 || response.status_code > 299) {
      throw errors::Newf("write to transfer endpoint returned response with status code {}",
                         response.status_code);
    }
  }
}

void TransferWithProgress(Client& client, const std::string& url,
                          const std::string& organization_id, const std::string& path,
                          const TransferProgress& progress) {
  // Transfer links can carry a ticket in their query: logged as the trace records log URLs.
  logging::Infof("Transferring file {} to url {}\n", path, client.Redact(RedactUrl(url)));
  FileTransferSource source(path);
  TransferReader(client, url, organization_id, source, source.Size(), progress);
}

TransferOperation::TransferOperation(std::shared_ptr<Client> client, std::string url,
                                     std::string organization_id, std::string path,
                                     std::string message)
    : client_(std::move(client)),
      url_(std::move(url)),
      organization_id_(std::move(organization_id)),
      path_(std::move(path)) {
  int64_t size = 0;
  struct stat st {};
  // A failed stat leaves the total at 0 without an error; a missing file is reported when Run
  // opens it.
  if (::stat(path_.c_str(), &st) == 0) size = static_cast<int64_t>(st.st_size);
  tracker_ = std::make_shared<progress::Tracker>(std::move(message), size, progress::Units::kBytes);
}

std::any TransferOperation::Run() {
  progress::TrackerPtr tracker = tracker_;
  TransferWithProgress(*client_, url_, organization_id_, path_,
                       [tracker](int64_t bytes) { tracker->Increment(bytes); });
  return {};
}

}  // namespace zandrel::osn
