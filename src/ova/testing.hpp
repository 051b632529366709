// Test helpers: OVA packages made at test time, as a tar archive or an unpacked folder.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zandrel::ova::testing {

struct Member {
  std::string name;
  std::string content;
};

// Writes a tar archive (POSIX pax format, as OVA tools write it).
inline void WriteTar(const std::string& path, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot write " + path);
  }
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    bool ok = archive_write_header(a, e) == ARCHIVE_OK &&
              archive_write_data(a, m.content.data(), m.content.size()) ==
                  static_cast<la_ssize_t>(m.content.size());
    archive_entry_free(e);
    if (!ok) {
      archive_write_free(a);
      throw std::runtime_error("cannot write member " + m.name + " of " + path);
    }
  }
  archive_write_close(a);
  archive_write_free(a);
}

struct DescriptorFile {
  std::string href;
  size_t size;
};

// A descriptor with the given referenced files, one virtual system per id, the networks and
// product properties (key, value) of every system.
inline std::string Descriptor(
    const std::vector<DescriptorFile>& files, const std::vector<std::string>& systems,
    const std::vector<std::string>& networks = {},
    const std::vector<std::pair<std::string, std::string>>& properties = {}) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Envelope xmlns=\"http://schemas.dmtf.org/ovf/envelope/1\" "
      "xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\">\n  <References>\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out += "    <File ovf:href=\"" + files[i].href + "\" ovf:id=\"file" + std::to_string(i) +
           "\" ovf:size=\"" + std::to_string(files[i].size) + "\"/>\n";
  }
  out += "  </References>\n  <NetworkSection>\n";
  for (const auto& n : networks) out += "    <Network ovf:name=\"" + n + "\"/>\n";
  out += "  </NetworkSection>\n";
  for (const auto& id : systems) {
    out += "  <VirtualSystem ovf:id=\"" + id + "\">\n    <ProductSection>\n";
    for (const auto& [key, value] : properties) {
      out += "      <Property ovf:key=\"" + key + "\" ovf:type=\"string\" ovf:value=\"" + value +
             "\" ovf:userConfigurable=\"true\"/>\n";
    }
    out += "    </ProductSection>\n  </VirtualSystem>\n";
  }
  return out + "</Envelope>\n";
}

// Bytes made from a seed, for member contents.
inline std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) % 251);
  return s;
}

}  // namespace zandrel::ova::testing
