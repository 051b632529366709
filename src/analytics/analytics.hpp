// Usage-data reporting. Unless the user opts out with --disable-novp, commands and the steps of
// instance operations send one report to the collector service when they end. A report is
// submitted by a background worker; nothing here can fail a command.
//
//   analytics::RunReported("instance.create", target, client, [&] { ... });
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "errors/errors.hpp"
#include "json/binding.hpp"
#include "platform/machine.hpp"
#include "utils/clock.hpp"

namespace zandrel::osn {
class Client;
}

namespace zandrel::analytics {

// What an operation acted on.
struct TargetInfo {
  std::string name;
  std::string type;
  std::string parent_name;
  std::string parent_type;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &TargetInfo::name), json::F("type", &TargetInfo::type),
                           json::F("parent_name", &TargetInfo::parent_name),
                           json::F("parent_type", &TargetInfo::parent_type));
  }
};

// The facts of a server client that a report carries.
struct ClientFacts {
  std::string product_version;  // dotted form; empty when the client has none
  std::string api_version;
  bool service_account = false;  // the session is the solutions service account
  std::string novp_id;           // empty when the server never sent one
};

// Reads a client's facts when the operation ends (its usage-data id changes with every answer).
// An empty source means the operation used no client.
using ClientSource = std::function<ClientFacts()>;

struct CliSection {
  std::string os_platform;
  std::string os_arch;
  std::string version;
  std::string environment;
  std::string execution_id;
  std::string execution_context;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("os_platform", &CliSection::os_platform), json::F("os_arch", &CliSection::os_arch),
        json::F("version", &CliSection::version), json::F("environment", &CliSection::environment),
        json::F("execution_id", &CliSection::execution_id),
        json::F("execution_context", &CliSection::execution_context));
  }
};

struct OsnSection {
  std::string version;
  std::string api_version;
  bool service_account = false;
  std::string osn_instance;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("version", &OsnSection::version),
                           json::F("api_version", &OsnSection::api_version),
                           json::F("service_account", &OsnSection::service_account),
                           json::F("osn_instance", &OsnSection::osn_instance));
  }
};

struct AddOnSection {
  std::string vendor;
  std::string name;
  std::string version;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("vendor", &AddOnSection::vendor),
                           json::F("name", &AddOnSection::name),
                           json::F("version", &AddOnSection::version));
  }
};

struct OperationSection {
  std::string name;
  std::string status;  // "SUCCESS" or "ERROR"
  std::string error;   // verbose form with call stacks; empty on success
  std::string error_code;
  double duration_seconds = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &OperationSection::name),
                           json::F("status", &OperationSection::status),
                           json::F("error", &OperationSection::error),
                           json::F("errorCode", &OperationSection::error_code),
                           json::F("duration_seconds", &OperationSection::duration_seconds));
  }
};

// One usage-data report, written with its keys in this order.
struct HexatronReport {
  std::string table = "zandrel";
  std::string schema_version = "v0";
  CliSection cli;
  OsnSection osn;
  AddOnSection add_on;
  OperationSection operation;
  std::optional<TargetInfo> target;  // left out when the caller gave none

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("@table", &HexatronReport::table),
                           json::F("schema_version", &HexatronReport::schema_version),
                           json::F("cli", &HexatronReport::cli),
                           json::F("osn", &HexatronReport::osn),
                           json::F("add_on", &HexatronReport::add_on),
                           json::F("operation", &HexatronReport::operation),
                           json::F("target", &HexatronReport::target, json::kOmitEmpty));
  }
};

// Called once when the operation ends, with its final error (null on success). Never throws.
using FinishFunction = std::function<void(const errors::NodePtr& err)>;

class Collector {
 public:
  virtual ~Collector() = default;
  // Starts timing an operation.
  virtual FinishFunction Report(const std::string& operation,
                                const std::optional<TargetInfo>& target, ClientSource client) = 0;
  // Sends one report; failures throw.
  virtual void Submit(const HexatronReport& report) = 0;
};

// The collector of the usage-data service. Made with std::make_shared: a submission worker
// keeps its collector alive.
class HexatronCollector : public Collector, public std::enable_shared_from_this<HexatronCollector> {
 public:
  explicit HexatronCollector(std::string instance_id);
  // The id comes from `instance_id` when the first report is submitted: every command configures
  // a collector, few send a report, and the machine id costs a noticeable part of a start.
  explicit HexatronCollector(std::function<std::string()> instance_id);

  // Records the start time; the finishing function builds the report and hands it to Submit
  // on a background worker, unless the client never received a usage-data id.
  FinishFunction Report(const std::string& operation, const std::optional<TargetInfo>& target,
                        ClientSource client) override;
  // POSTs the record to the collector host; statuses 200, 201 and 202 are success, any other
  // fails with the answer's body as the error text. At most 15 seconds on the utils clock.
  void Submit(const HexatronReport& report) override;

  // The id in the collector's address (computed on the first call).
  const std::string& InstanceId() const;

 private:
  std::function<std::string()> source_;
  mutable std::once_flag once_;
  mutable std::string instance_id_;
};

// Reports nothing.
std::shared_ptr<Collector> NewVoidCollector();
// A HexatronCollector with this machine's id, computed once per process when it first submits.
std::shared_ptr<Collector> NewHexatronCollector();

// The machine id: lower-case hexadecimal SHA-256 of the formatted hardware addresses, sorted and
// joined, followed by the OS and processor words of the build; empty when there are none.
std::string ComputeMachineId(
    const std::optional<std::vector<platform::HardwareAddress>>& addresses);
std::string MachineId();

// Seconds between two times, rounded to 3 decimal places, halves away from zero.
double RoundedSeconds(utils::TimePoint start, utils::TimePoint end);

// The record for an operation that ended with `err`; `client` null means no client. The "cli"
// and "add_on" sections come from the build and the local add-on folder.
HexatronReport BuildReport(const std::string& operation, const std::optional<TargetInfo>& target,
                           const ClientFacts* client, const errors::NodePtr& err,
                           double duration_seconds);

// The configuration key of the collector host ("host" or "host:port"); its environment variable
// is ZANDREL_NOVP_HOST.
inline constexpr const char* kCollectorHostKey = "novp-host";
// The collector host when the setting is not given.
inline constexpr const char* kDefaultCollectorHost = "novp-collector.quorix.invalid";
inline constexpr const char* kCollectorId = "zandrel.v0";
std::string CollectorHost();

// Installs the void collector when `disable_novp`, else a new NewHexatronCollector, as the
// process-wide collector (the void one until this is called).
void ConfigureCollector(bool disable_novp);
// Installs a given collector (tests).
void SetCollector(std::shared_ptr<Collector> collector);
std::shared_ptr<Collector> GetCollector();

// The facts of a server client as they are now.
ClientFacts FactsOf(const osn::Client& client);

// The process-wide collector's Report: without a client, with a server client (null: none;
// read when the operation ends, so it must live until then), or with fixed client facts.
FinishFunction Report(const std::string& operation, const std::optional<TargetInfo>& target);
FinishFunction Report(const std::string& operation, const std::optional<TargetInfo>& target,
                      const osn::Client* client);
FinishFunction Report(const std::string& operation, const std::optional<TargetInfo>& target,
                      const ClientFacts& client);

// Runs `work` under the report `operation` of the process-wide collector (the client as for
// Report), which receives the outcome. A failure outside the error model is wrapped into it
// once, with its call stack, and thrown wrapped; errors of the model pass unchanged.
void RunReported(const std::string& operation, const std::optional<TargetInfo>& target,
                 const osn::Client* client, const std::function<void()>& work);

}  // namespace zandrel::analytics
