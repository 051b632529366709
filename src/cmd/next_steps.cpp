/*
 * Composes the hint that follows a failed instance operation and keeps it in one process-wide slot
 * until it is collected. WayOutOfFailedOperation only builds text; SetFollowUp stores a line and
 * TakeFollowUp hands it out and empties the slot, both under the same mutex, so a stored line is
 * delivered at most once.
 */
#include "cmd/next_steps.hpp"

#include <cctype>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace zandrel::cmd {

namespace {

struct FollowUp {
  std::mutex mu;
  std::string line;
};

FollowUp& TheFollowUp() {
  static FollowUp follow_up;
  return follow_up;
}

// The name as a shell reads it back: quoted when it holds more than letters, digits and . _ -.
std::string ShellWord(std::string_view word) {
  // An empty name is not plain: it comes out as '' so that --name still gets an argument.
  bool plain = !word.empty();
  for (unsigned char c : word) {
    plain = plain && (std::isalnum(c) || c == '.' || c == '_' || c == '-');
  }
  if (plain) return std::string(word);
  std::string quoted = "'";
  // A quote can't be escaped inside single quotes, so each one closes the text, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string WayOutOfFailedOperation(std::string_view operation, std::string_view instance_name) {
  auto command = [&](std::string_view words) {
    return fmt::format("\"zandrel {} --name {}\"", words, ShellWord(instance_name));
  };
  std::string ways;
  if (operation == "CREATE") {
    ways = fmt::format("{} resumes the failed create where it stopped, or {} removes what it made",
                       command("retry instance"), command("delete instance"));
  } else if (operation == "UPGRADE") {
    ways = fmt::format(
        "{} resumes the failed upgrade where it stopped, or {} undoes the steps it completed",
        command("retry instance"), command("rollback instance"));
  } else if (operation == "ROLLBACK") {
    ways =
        fmt::format("{} resumes the failed rollback where it stopped", command("retry instance"));
  } else if (operation == "DELETE") {
    ways = fmt::format("{} resumes the failed delete where it stopped", command("retry instance"));
  } else if (operation == "PUBLISH") {
    ways = fmt::format("{} with the same --scope or --scope-all resumes the failed publish",
                       command("publish instance"));
  } else {
    // Other operation names give an empty line, which stored as the follow-up means there is
    // nothing to print.
    return "";
  }
  return fmt::format(
      "Instance '{}' is left FAILED: {} (each with this run's connection flags and "
      "--encryption-key)",
      instance_name, ways);
}

void SetFollowUp(std::string line) {
  FollowUp& follow_up = TheFollowUp();
  std::lock_guard<std::mutex> lock(follow_up.mu);
  follow_up.line = std::move(line);
}

std::string TakeFollowUp() {
  FollowUp& follow_up = TheFollowUp();
  std::lock_guard<std::mutex> lock(follow_up.mu);
  // Reading and clearing under one lock keeps two callers from both getting the line.
  return std::exchange(follow_up.line, std::string());
}

}  // namespace zandrel::cmd
