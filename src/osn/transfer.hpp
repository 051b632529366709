// Chunked uploads to the transfer URLs the server hands out: the bytes go in chunks of 50 MiB,
// each one PUT with "Content-Range: bytes <start> - <end> / <size>" (end exclusive). A chunk
// that is sent again (a retry, a renewed login) carries the same bytes, read again from the
// source at its offset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "osn/client.hpp"
#include "progress/progress.hpp"

namespace zandrel::osn {

inline constexpr int64_t kTransferChunkSize = 52428800;
// A remainder shorter than this after a full chunk joins that chunk.
inline constexpr int64_t kTransferTailThreshold = 1024;

// Bytes that can be read again from any offset.
class TransferSource {
 public:
  virtual ~TransferSource() = default;
  // Up to `size` bytes from `offset`; 0 at the end. Failures throw.
  virtual size_t ReadAt(int64_t offset, char* buffer, size_t size) = 0;
};

// A file as a transfer source.
class FileTransferSource : public TransferSource {
 public:
  // Opens the file (the error wrapped once).
  explicit FileTransferSource(const std::string& path);
  ~FileTransferSource() override;
  FileTransferSource(const FileTransferSource&) = delete;
  FileTransferSource& operator=(const FileTransferSource&) = delete;
  // The size from the file's metadata (the error wrapped once).
  int64_t Size() const;
  size_t ReadAt(int64_t offset, char* buffer, size_t size) override;

 private:
  std::string path_;
  int fd_ = -1;
};

// Called with the number of bytes newly sent; a chunk sent again is not counted again.
using TransferProgress = std::function<void(int64_t bytes)>;

// The chunk bounds [start, end) of a transfer of `size` bytes, in order.
std::vector<std::pair<int64_t, int64_t>> TransferChunks(int64_t size);

// Sends `size` bytes of `source` to `url` in the context of `organization_id` (empty: none).
// Fails with "write to transfer endpoint returned response with status code <code>" when a chunk
// is answered outside 200 to 299, or with the transport error.
void TransferReader(Client& client, const std::string& url, const std::string& organization_id,
                    TransferSource& source, int64_t size, const TransferProgress& progress = {});

// Logs "Transferring file <path> to url <url>" and sends the whole file.
void TransferWithProgress(Client& client, const std::string& url,
                          const std::string& organization_id, const std::string& path,
                          const TransferProgress& progress = {});

// A progress operation that uploads a file to a transfer URL, counting the bytes on a tracker
// in byte units (for uploads shown by the progress display).
class TransferOperation : public progress::Operation {
 public:
  TransferOperation(std::shared_ptr<Client> client, std::string url, std::string organization_id,
                    std::string path, std::string message);
  progress::TrackerPtr GetTracker() override { return tracker_; }
  std::any Run() override;

 private:
  std::shared_ptr<Client> client_;
  std::string url_, organization_id_, path_;
  progress::TrackerPtr tracker_;
};

}  // namespace zandrel::osn
