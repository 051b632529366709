/*
 * Computes SHA-256 through OpenSSL, either over one buffer in a single call or as a running digest
 * fed from files and streams. Both ways of feeding pass their chunks through one update step into
 * a context that the object owns. Reading the sum finishes a copy, so the running context can take
 * more input.
 */
#include "crypto/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "crypto/openssl.hpp"
#include "errors/errors.hpp"

namespace zandrel::crypto {

namespace {

// Large enough to keep the disk busy, small enough that parallel workers stay cheap.
constexpr size_t kReadBuffer = 256 * 1024;

// Takes the error number by value, so building the message cannot overwrite it first.
[[noreturn]] void ThrowFileError(int err, std::string_view op, const std::filesystem::path& path) {
  throw errors::Wrap(
      std::system_error(err, std::generic_category(), std::string(op) + " " + path.string()));
}

// Closes the file on every way out of the scope, a throw included. Copying is disabled because two
// owners would close the same descriptor twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class HashStore : public Hash {
 public:
  HashStore() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw errors::New("sha256: out of memory");
    // A new context has no algorithm set, so it must be initialised before the first update.
    Reset();
  }

  void AddFiles(const std::vector<std::filesystem::path>& paths) override {
    std::unique_ptr<std::uint8_t[]> buffer;
    for (const auto& path : paths) {
      FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) ThrowFileError(errno, "open", path);
      ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      // Allocated at the first file that opens and reused for the rest.
      if (!buffer) buffer = std::make_unique<std::uint8_t[]>(kReadBuffer);
      for (;;) {
        ssize_t n = ::read(fd.get(), buffer.get(), kReadBuffer);
        if (n < 0) {
          // A signal interrupted the read before it delivered anything, so it is simply repeated.
          if (errno == EINTR) continue;
          ThrowFileError(errno, "read", path);
        }
        if (n == 0) break;
        Update(buffer.get(), static_cast<size_t>(n));
      }
    }
  }

  void AddReaders(const std::vector<std::istream*>& readers) override {
    char buffer[16 * 1024];
    for (std::istream* in : readers) {
      // A short last read sets the fail state but still delivers bytes, which gcount() reveals. A
      // stream of 20,000 bytes gives 16,384, then 3,616, then 0, which ends the loop.
      while (in->read(buffer, sizeof(buffer)) || in->gcount() > 0) {
        Update(buffer, static_cast<size_t>(in->gcount()));
      }
      // Reaching the end also sets the fail state, so only bad() tells a real read error apart.
      if (in->bad()) throw errors::New("read error in stream");
    }
  }

  void Reset() override {
    if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw errors::New("sha256: " + TakeOpenSslError("cannot initialise"));
    }
  }

  Bytes Sum() const override {
    // Finishing a context ends its use for further updates, so the copy is finished and `ctx_`
    // stays open.
    EvpMdCtxPtr copy(EVP_MD_CTX_new());
    Bytes out(32);
    unsigned int len = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1) {
      throw errors::New("sha256: " + TakeOpenSslError("cannot finish the digest"));
    }
    return out;
  }

 private:
  void Update(const void* data, size_t n) {
    if (EVP_DigestUpdate(ctx_.get(), data, n) != 1) {
      throw errors::New("sha256: " + TakeOpenSslError("cannot update the digest"));
    }
  }

  EvpMdCtxPtr ctx_;
};

}  // namespace

std::unique_ptr<Hash> NewHash() { return std::make_unique<HashStore>(); }

Bytes HashBytes(std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw errors::New("sha256: " + TakeOpenSslError("cannot compute the digest"));
  }
  return out;
}

}  // namespace zandrel::crypto
