// The output lines of an add-on action: the line splitter and every protocol entry (log, output,
// property, task, transaction). The first byte picks the stream and the size of the chunks the
// output arrives in.
#include <algorithm>
#include <exception>
#include <mutex>

#include "action/out_writer.hpp"
#include "action/program.hpp"
#include "fuzz_input.hpp"

using namespace zandrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool error_stream = (data[0] & 1) != 0;
  size_t chunk = 1 + (data[0] >> 1);
  std::string_view output = fuzz::Text(data + 1, size - 1);

  size_t seen = 0;
  action::Program program("/nonexistent");
  program.OnLog = [&](const std::string& message, logging::LogLevel,
                      const std::optional<logging::Fields>& fields) {
    seen += message.size();
    if (fields) {
      for (const auto& [key, value] : *fields) seen += key.size() + value.dump().size();
    }
  };
  program.OnProperty = [&](const std::string& name, const json::Json& value, bool) {
    seen += name.size() + value.dump().size();
  };
  program.OnTask = [&](const std::string& operation, const json::Json& task_data) {
    seen += operation.size() + task_data.dump().size();
  };
  program.OnTransactionLog = [&](const json::Json& log) { seen += log.dump().size(); };

  action::RunErrors errors;
  std::mutex lock;
  action::OutWriter writer(error_stream, program, errors, lock);
  for (size_t pos = 0; pos < output.size(); pos += chunk) {
    writer.Write(output.substr(pos, std::min(chunk, output.size() - pos)));
  }
  writer.Close();
  if (std::optional<errors::ZandrelError> error = errors.Get()) seen += error->Text().size();
  (void)action::DecodePayload(output);
  return seen == static_cast<size_t>(-1) ? 1 : 0;
}
