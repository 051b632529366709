// JSON helpers on top of the binding layer (json/binding.hpp): decoding from streams, files and
// zip entries, conversions through JSON, the relaxed reader and the record-to-map decoder.
// Failures throw errors::ZandrelError unless noted.
#pragma once

#include <istream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "json/binding.hpp"

namespace zandrel::utils {

namespace detail {
// Reads one JSON value from the stream; text after it is left unread.
json::Json ReadJsonValue(std::istream& in);
// The whole content of a file.
std::string ReadFileText(const std::string& path);
// The content of the first entry of a zip archive whose name equals `entry` ignoring case, or
// nothing when there is no such entry. With `max_size` (0: none), an entry larger than that
// fails with "file '<entry>' in '<archive>' is larger than <max_size> bytes" before more than
// that is read.
std::optional<std::string> ReadZipEntry(const std::string& archive, std::string_view entry,
                                        std::size_t max_size = 0);
}  // namespace detail

// Decodes one JSON value from `in` into `target` with the standard reading rules.
template <typename T>
void ParseJson(std::istream& in, T& target) {
  json::Json value = detail::ReadJsonValue(in);
  try {
    json::FromJson(value, target);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
}

// Decodes the JSON of a file; an open or read failure is wrapped ("open <path>: <reason>").
template <typename T>
void ParseJsonFile(const std::string& path, T& target) {
  std::istringstream in(detail::ReadFileText(path));
  ParseJson(in, target);
}

// Decodes the JSON of the first entry of a zip archive whose name equals `entry_name` ignoring
// case. A missing entry fails with "file '<entry>' not found in '<archive>'" and leaves the
// target untouched; so does an entry above `max_size` bytes (0: no limit).
template <typename T>
void ParseJsonFileFromZip(const std::string& archive_path, std::string_view entry_name, T& target,
                          std::size_t max_size = 0) {
  std::optional<std::string> content = detail::ReadZipEntry(archive_path, entry_name, max_size);
  if (!content) throw errors::Newf("file '{}' not found in '{}'", entry_name, archive_path);
  std::istringstream in(std::move(*content));
  ParseJson(in, target);
}

// Converts a value into another type by writing it as JSON and reading that into `destination`.
// A writing failure is wrapped; a reading failure is thrown as the reader reports it
// (json::DecodeError).
template <typename S, typename D>
void ConvertJsonStructs(const S& source, D& destination) {
  json::Json encoded;
  try {
    encoded = json::ToJson(source);
    json::CheckFinite(encoded);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
  json::FromJson(encoded, destination);
}

// A deep copy of a generic JSON value through ConvertJsonStructs.
json::Json CloneJsonMap(const json::Json& object);

// Reads `text` into `target` after converting the texts that element property templates produce
// ("true", "5", "1.5") into the booleans and numbers the record wants. Errors keep the reader's
// texts ("on field:<key>: ...", "on field: <key>: data element is not an array", ...).
template <json::Record T>
void UnmarshalJsonRelaxed(std::string_view text, T& target) {
  try {
    json::UnmarshalRelaxed(text, target);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
}

// Turns a record into a generic map keyed by its field keys for one tag name: "json" uses the
// JSON keys, any other name (by default "map") a field's map key where it has one. Empty values
// stay in the map, inline records are flattened, fields keyed "-" are left out.
class MapDecoder {
 public:
  MapDecoder& WithTagName(std::string tag_name) {
    tag_name_ = std::move(tag_name);
    return *this;
  }
  const std::string& TagName() const { return tag_name_; }

  template <typename T>
  json::Json Decode(const T& value) const {
    return json::MapDecode(value, tag_name_);
  }

 private:
  std::string tag_name_ = "map";
};

MapDecoder NewMapDecoder();

}  // namespace zandrel::utils
