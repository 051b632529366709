// The digest list (manifest.mf) and the signature file (certificate.pem) of an add-on package.
// Both hold lines "SHA256(<name>)= <hex>"; the signature file follows them with the vendor's
// certificate chain in PEM form.
#pragma once

#include <filesystem>
#include <istream>
#include <map>
#include <string>

#include "crypto/encoding.hpp"

namespace zandrel::crypto {

struct ManifestMf {
  // Longest line the reader takes, line feed included.
  static constexpr size_t kMaxLine = 64 * 1024;

  // Entry name to decoded value (a file digest, or the signature over manifest.mf).
  std::map<std::string, Bytes> entries;
  // The certificate block: from the first line holding the PEM begin marker to the end of the
  // file, each line followed by a line feed; empty when there is none.
  std::string certificate;

  // Reads the file at `path`, adding its entries to those already present. Throws the open
  // error, or a line-too-long error for an over-long line among the digest lines.
  void Load(const std::filesystem::path& path);
  // The same over any stream.
  void Read(std::istream& in);
};

}  // namespace zandrel::crypto
