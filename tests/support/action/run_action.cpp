// Runs one action folder the way the tool does; see CMakeLists.txt. A third argument gives the
// size of a "blob" member added to the context.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "action/program.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: zandrel-run-action DIR TIMEOUT [BLOB-BYTES]\n";
    return 2;
  }
  zandrel::action::Program program(argv[1]);
  program.CheckExecutable = nullptr;  // a test's folder, not a verified add-on package
  program.OnLog = [](const std::string& message, zandrel::logging::LogLevel level,
                     const std::optional<zandrel::logging::Fields>&) {
    std::cout << static_cast<int>(level) << " " << message << std::endl;
  };
  zandrel::json::Json context = zandrel::json::Json::object();
  if (argc == 4) context["blob"] = std::string(std::strtoul(argv[3], nullptr, 10), 'b');
  auto err = program.Execute(context, std::atoi(argv[2]));
  if (err) {
    std::cerr << err->Text() << std::endl;
    return 1;
  }
  return 0;
}
