// The output option group of listing commands and its three printers.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/command.hpp"
#include "cmd/error_list.hpp"
#include "json/binding.hpp"

namespace zandrel::cmd {

using TableRow = std::vector<std::string>;

// Header cells in upper case, each column as wide as its widest cell, one blank on each side of
// every cell, a rule of "-" under the header as wide as the table; no borders.
std::string FormatTable(const TableRow& header, const std::vector<TableRow>& rows);
// JSON indented with two blanks, no line feed after the last line.
std::string FormatJson(const json::Json& data);
// YAML in block style with four blanks of indentation, ending with a line feed.
std::string FormatYaml(const json::Json& data);

struct OutputOptions {
  std::string output_format = "table";

  // Registers --output/-o (fixed default "table", not read from the configuration).
  void BindOutputFlags(FlagSet& flags);
  // "Flag output must be on of: table, json, yaml" unless the format is exactly one of them.
  Errors ValidateOutputFlags() const;

  // The printers write to standard output (or to the stream set for tests).
  void PrintTable(const TableRow& header, const std::vector<TableRow>& rows) const;
  // Data that cannot be encoded is reported at error level ("could not print JSON data") and
  // prints nothing.
  template <typename T>
  void PrintJson(const T& data) const {
    PrintEncoded(data, false);
  }
  template <typename T>
  void PrintYaml(const T& data) const {
    PrintEncoded(data, true);
  }

  std::ostream* out = nullptr;

 private:
  template <typename T>
  void PrintEncoded(const T& data, bool yaml) const {
    json::Json value;
    try {
      value = json::ToJson(data);
      json::CheckFinite(value);
    } catch (const std::exception& e) {
      ReportEncodeFailure(e, yaml);
      return;
    }
    Write(yaml ? FormatYaml(value) : FormatJson(value));
  }
  void ReportEncodeFailure(const std::exception& e, bool yaml) const;
  void Write(const std::string& text) const;
};

}  // namespace zandrel::cmd
