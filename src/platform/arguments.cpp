/*
 * Remembers main's argument array under a mutex and later overwrites chosen values inside those
 * same strings. Until KeepArguments has run the count is 0, so scrubbing does nothing.
 */
#include "platform/arguments.hpp"

#include <cstring>
#include <mutex>

namespace zandrel::platform {

namespace {

std::mutex g_mu;
int g_argc = 0;
char** g_argv = nullptr;

// The length stays the same, so the terminator is not moved.
void Overwrite(char* text) {
  for (; *text != '\0'; ++text) *text = 'x';
}

}  // namespace

void KeepArguments(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_argc = argc;
  g_argv = argv;
}

void ScrubOptionValues(const std::function<bool(std::string_view name)>& secret) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (int i = 1; i < g_argc; ++i) {
    char* arg = g_argv[i];
    if (arg == nullptr) break;
    std::string_view text(arg);
    if (text == "--") break;
    if (text.size() <= 2 || text.substr(0, 2) != "--") continue;
    std::string_view option = text.substr(2);
    size_t equals = option.find('=');
    if (equals != std::string_view::npos) {
      // In "--key=abc" the value starts at 2 + 3 + 1 = 6.
      if (secret(option.substr(0, equals))) Overwrite(arg + 2 + equals + 1);
    } else if (secret(option) && i + 1 < g_argc && g_argv[i + 1] != nullptr) {
      // Stepping i past the value keeps it from being read as an option itself.
      Overwrite(g_argv[++i]);
    }
  }
}

}  // namespace zandrel::platform
