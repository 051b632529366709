/*
 * Keeps the build facts and the execution id in function-local statics and hands out references to
 * them. Initialize draws the id, then decodes the built-in configuration into the shared record.
 * The accessors only read, so before Initialize they give the default values and an empty id.
 */
#include "global/global.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "global/build_config.hpp"
#include "json/binding.hpp"
#include "utils/background.hpp"
#include "utils/random.hpp"

namespace zandrel::global {

namespace {

BuildInfo& Info() {
  static BuildInfo info;
  return info;
}

std::string& ExecutionIdValue() {
  static std::string id;
  return id;
}

// Absent and null members both read as empty text, which the caller takes as "keep the current
// value". Other types throw.
std::string MemberText(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) {
    throw json::DecodeError(std::string("json: cannot unmarshal ") + it->type_name() +
                            " into member \"" + key + "\" of type string");
  }
  return it->get<std::string>();
}

}  // namespace

void ApplyBuiltInConfig(std::string_view config, BuildInfo& info) {
  crypto::Bytes raw = crypto::Base64Decode(config);
  json::Json obj = json::Parse(crypto::AsText(raw));
  if (!obj.is_object()) {
    throw json::DecodeError(std::string("json: cannot unmarshal ") + obj.type_name() +
                            " into an object");
  }
  // All three members are read before the first assignment, so a member of the wrong type leaves
  // `info` unchanged.
  std::string version = MemberText(obj, "version");
  std::string notes = MemberText(obj, "releaseNotes");
  std::string environment = MemberText(obj, "environment");
  if (!version.empty()) info.version = version;
  if (!notes.empty()) {
    // A decoding failure is caught here so that notes written as plain text do not fail the whole
    // configuration.
    try {
      info.release_notes = std::string(crypto::AsText(crypto::Base64Decode(notes)));
    } catch (const std::exception&) {
      info.release_notes = notes;
    }
  }
  if (!environment.empty()) info.environment = environment;
}

void Initialize() {
  // Drawn before the early return below, so that a build with an empty configuration has an id
  // too.
  ExecutionIdValue() = utils::PseudoRandomString(12);
  std::string_view config = build::kBuiltInConfig;
  if (config.empty()) return;
  try {
    ApplyBuiltInConfig(config, Info());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unable to read built-in configuration '%s'\n", e.what());
    utils::ExitProcess(1);
  }
}

const std::string& Version() { return Info().version; }
const std::string& ReleaseNotes() { return Info().release_notes; }
const std::string& Environment() { return Info().environment; }
const std::string& ExecutionId() { return ExecutionIdValue(); }
const std::string& ExecutionContext() { return Info().execution_context; }

std::string RuntimeVersion() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested for first.
  std::string compiler =
      fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string compiler = fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::string compiler = "unknown compiler";
#endif
  // __cplusplus has the form yyyymm: 202002 / 100 is 2020, and 2020 % 100 is 20, which gives
  // "C++20".
  return fmt::format("{} C++{}", compiler, __cplusplus / 100 % 100);
}

}  // namespace zandrel::global
