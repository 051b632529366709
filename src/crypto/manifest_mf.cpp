#include "crypto/manifest_mf.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "errors/errors.hpp"

namespace zandrel::crypto {

namespace {

constexpr std::string_view kDigestStart = "SHA256(";
constexpr std::string_view kDigestSeparator = ")= ";
constexpr std::string_view kCertificateMarker = "-----BEGIN CERTIFICATE-----";

// Reads lines of at most ManifestMf::kMaxLine bytes (line feed included). A carriage return
// before the line feed, or at the end of a last line without one, is dropped.
class LineReader {
 public:
  enum class Status { kLine, kEnd, kTooLong };

  explicit LineReader(std::istream& in) : in_(in) {}

  Status Next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      int c = in_.get();
      if (c == std::char_traits<char>::eof()) {
        if (!any) return Status::kEnd;
        break;
      }
      any = true;
      if (c == '\n') break;
      // The line with its line feed must fit the limit.
      if (line.size() + 1 >= ManifestMf::kMaxLine) return Status::kTooLong;
      line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Status::kLine;
  }

 private:
  std::istream& in_;
};

// "SHA256(<name>)= <value>" anywhere in the line: the name runs from the first "SHA256(" to the
// last ")= " after it, the value is the rest of the line. Nothing when the line has no such
// form or the name is empty.
std::optional<std::pair<std::string_view, std::string_view>> ParseDigestLine(
    std::string_view line) {
  size_t start = line.find(kDigestStart);
  if (start == std::string_view::npos) return std::nullopt;
  size_t name_begin = start + kDigestStart.size();
  size_t sep = line.rfind(kDigestSeparator);
  if (sep == std::string_view::npos || sep <= name_begin) return std::nullopt;
  return std::make_pair(line.substr(name_begin, sep - name_begin),
                        line.substr(sep + kDigestSeparator.size()));
}

}  // namespace

void ManifestMf::Load(const std::filesystem::path& path) {
  auto fail = [&](int err, const char* op) {
    throw errors::Wrap(std::system_error(err, std::generic_category(), op + (" " + path.string())));
  };
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(errno != 0 ? errno : ENOENT, "open");
  // A folder opens like a file here; reading it is the error.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail(EISDIR, "read");
  Read(in);
  if (in.bad()) fail(EIO, "read");
}

void ManifestMf::Read(std::istream& in) {
  LineReader reader(in);
  std::string line;
  LineReader::Status status;
  // Digest lines, up to the first line that is not one.
  for (;;) {
    status = reader.Next(line);
    if (status == LineReader::Status::kEnd) return;
    if (status == LineReader::Status::kTooLong) throw errors::New("manifest line too long");
    auto digest = ParseDigestLine(line);
    if (!digest) break;
    // A value that is not valid hexadecimal keeps its decodable prefix; the digest or signature
    // comparison then fails for that entry.
    entries[std::string(digest->first)] = HexDecodePrefix(digest->second);
  }
  if (line.find(kCertificateMarker) == std::string::npos) return;
  std::string text = line + "\n";
  // An over-long line ends the certificate block at the last complete line.
  while (reader.Next(line) == LineReader::Status::kLine) {
    text += line;
    text += '\n';
  }
  certificate = std::move(text);
}

}  // namespace zandrel::crypto
