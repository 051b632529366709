/*
 * Times operations and turns each outcome into a usage record that a background worker submits. A
 * collector's Report takes the start time and returns a finishing function; calling that reads the
 * client's facts, builds the record and starts the worker. The free Report functions go through
 * one process-wide collector, guarded by a mutex and void until another is installed, so
 * configuration has to come before the first operation to be reported. RunReported puts this
 * around a piece of work and makes sure the caller and the report see the same error.
 */
#include "analytics/analytics.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "analytics/sources.hpp"
#include "config/registry.hpp"
#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "osn/client.hpp"
#include "utils/background.hpp"
#include "utils/secrets.hpp"

namespace zandrel::analytics {

namespace {

// Returns a callable that does nothing rather than an empty function, because callers invoke the
// result unchecked and an empty std::function would throw.
class VoidCollector : public Collector {
 public:
  FinishFunction Report(const std::string&, const std::optional<TargetInfo>&,
                        ClientSource) override {
    return [](const errors::NodePtr&) {};
  }
  void Submit(const HexatronReport&) override {}
};

std::mutex& CollectorMutex() {
  static std::mutex mu;
  return mu;
}

// Hands out a reference to the shared slot, so hold CollectorMutex while reading or assigning it.
std::shared_ptr<Collector>& CurrentCollector() {
  static std::shared_ptr<Collector> collector = NewVoidCollector();
  return collector;
}

}  // namespace

// --- Machine id -------------------------------------------------------------------------------

std::string ComputeMachineId(
    const std::optional<std::vector<platform::HardwareAddress>>& addresses) {
  // Without this, machines that report no address would share one id, the hash of just their OS
  // and processor words.
  if (!addresses || addresses->empty()) return "";
  std::vector<std::string> texts;
  for (const auto& a : *addresses) texts.push_back(platform::FormatHardwareAddress(a));
  // Sorting the texts makes the id independent of the order in which the system lists its
  // interfaces. Changing the format, the order or the missing separator would change the id of
  // existing machines.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  joined += platform::OsName();
  joined += platform::ArchName();
  auto digest = crypto::HashBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
  return crypto::HexEncode(digest);
}

std::string MachineId() {
  // Computed on the first call and kept, so a change of network hardware shows only in the next
  // process.
  static const std::string id = ComputeMachineId(platform::HardwareAddresses());
  return id;
}

// --- Report record ----------------------------------------------------------------------------

double RoundedSeconds(utils::TimePoint start, utils::TimePoint end) {
  // Whole nanoseconds rounded to milliseconds in integers, so halves round exactly.
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  constexpr int64_t kHalf = 500'000, kMilli = 1'000'000;
  // Integer division cuts towards zero, so adding half first rounds: 499'999 ns gives 999'999 /
  // 1'000'000 = 0 ms, 500'000 ns gives 1 ms. Negative spans are negated, rounded the same way and
  // negated back, so -500'000 ns gives -1 ms.
  int64_t ms = ns >= 0 ? (ns + kHalf) / kMilli : -((-ns + kHalf) / kMilli);
  return static_cast<double>(ms) / 1000.0;
}

HexatronReport BuildReport(const std::string& operation, const std::optional<TargetInfo>& target,
                           const ClientFacts* client, const errors::NodePtr& err,
                           double duration_seconds) {
  HexatronReport r;
  r.cli = CurrentCliSection();
  // With no client the section keeps its defaults, empty strings and false, and is still written.
  if (client != nullptr) {
    r.osn.version = client->product_version;
    r.osn.api_version = client->api_version;
    r.osn.service_account = client->service_account;
    r.osn.osn_instance = client->novp_id;
  }
  r.add_on = LocalAddOnSection();
  r.operation.name = operation;
  r.operation.status = err ? "ERROR" : "SUCCESS";
  // The verbose text can quote values from the failed operation, so it passes through MaskSecrets
  // before it enters the record.
  r.operation.error = err ? utils::MaskSecrets(err->Format(errors::Form::kVerbose)) : "";
  r.operation.duration_seconds = duration_seconds;
  r.target = target;
  return r;
}

// --- Collectors -------------------------------------------------------------------------------

HexatronCollector::HexatronCollector(std::string instance_id)
    : source_([id = std::move(instance_id)] { return id; }) {}

HexatronCollector::HexatronCollector(std::function<std::string()> instance_id)
    : source_(std::move(instance_id)) {}

const std::string& HexatronCollector::InstanceId() const {
  // Submission workers may ask at the same time: one computes the id and the others wait. If the
  // source throws, the flag stays unset and the next call tries again.
  std::call_once(once_, [this] { instance_id_ = source_(); });
  return instance_id_;
}

FinishFunction HexatronCollector::Report(const std::string& operation,
                                         const std::optional<TargetInfo>& target,
                                         ClientSource client) {
  auto start = utils::Now();
  // Unlike shared_from_this, this does not throw when no shared_ptr owns the collector; `self` is
  // then null and the finishing function submits nothing. Otherwise `self` keeps the collector
  // alive even if another is installed meanwhile.
  std::weak_ptr<HexatronCollector> weak = weak_from_this();
  std::shared_ptr<HexatronCollector> self = weak.lock();
  return [self, operation, target, client = std::move(client), start](const errors::NodePtr& err) {
    // The finishing function is called from catch blocks, where an exception from here would
    // replace the operation's own error.
    try {
      // Taken before the client is read, so that reading does not count towards the duration.
      double duration = RoundedSeconds(start, utils::Now());
      std::optional<ClientFacts> facts;
      if (client) facts = client();
      // A server that never sent a usage-data id gets no report.
      if (facts && facts->novp_id.empty()) return;
      // Built on the calling thread. The worker receives a finished record, so neither the client
      // nor the error has to outlive this call.
      HexatronReport report =
          BuildReport(operation, target, facts ? &*facts : nullptr, err, duration);
      if (!self) return;
      utils::StartBackground([self, report = std::move(report)] {
        try {
          self->Submit(report);
        } catch (...) {
          // Reporting never fails a command; a lost report is not worth a message.
        }
      }).detach();
    } catch (...) {
    }
  };
}

std::shared_ptr<Collector> NewVoidCollector() { return std::make_shared<VoidCollector>(); }

std::shared_ptr<Collector> NewHexatronCollector() {
  return std::make_shared<HexatronCollector>(std::function<std::string()>(MachineId));
}

std::string CollectorHost() {
  // An empty setting counts as not given and falls back to the default.
  std::string host = config::GetString(kCollectorHostKey);
  return host.empty() ? kDefaultCollectorHost : host;
}

void ConfigureCollector(bool disable_novp) {
  SetCollector(disable_novp ? NewVoidCollector() : NewHexatronCollector());
}

void SetCollector(std::shared_ptr<Collector> collector) {
  std::lock_guard<std::mutex> lock(CollectorMutex());
  // Null becomes the void collector, so GetCollector never returns null and Report can call
  // through it unchecked.
  CurrentCollector() = collector ? std::move(collector) : NewVoidCollector();
}

std::shared_ptr<Collector> GetCollector() {
  std::lock_guard<std::mutex> lock(CollectorMutex());
  // Returns a copy made under the lock, so the caller's collector survives a later SetCollector.
  return CurrentCollector();
}

FinishFunction Report(const std::string& operation, const std::optional<TargetInfo>& target) {
  return GetCollector()->Report(operation, target, nullptr);
}

ClientFacts FactsOf(const osn::Client& client) {
  ClientFacts facts;
  const semver::Version& product = client.ProductVersion();
  // An empty original text means the client has no version; the report then carries an empty
  // string instead of a formatted default.
  facts.product_version = product.Original().empty() ? "" : product.String();
  facts.api_version = client.ApiVersion();
  auto session = client.CurrentSession();
  facts.service_account = session != nullptr && session->IsSolutionsServiceAccount();
  facts.novp_id = client.NovpId();
  return facts;
}

FinishFunction Report(const std::string& operation, const std::optional<TargetInfo>& target,
                      const osn::Client* client) {
  // Passes on to the form without a client, whose report is sent with empty server values; FactsOf
  // would dereference the null pointer.
  if (client == nullptr) return Report(operation, target);
  // Keeps a shared client alive until the report is built.
  std::shared_ptr<const osn::Client> owned = client->weak_from_this().lock();
  // For a client that no shared_ptr owns, `owned` is null and keeps nothing alive: the caller must
  // then keep the client until the finishing function has run.
  return GetCollector()->Report(operation, target, [client, owned] { return FactsOf(*client); });
}

FinishFunction Report(const std::string& operation, const std::optional<TargetInfo>& target,
                      const ClientFacts& client) {
  return GetCollector()->Report(operation, target, [client] { return client; });
}

// Starts the report before the work, and calls the finishing function once, on whichever way out
// is taken. The handler for errors::Error must come first, or the model's own errors would be
// wrapped again.
void RunReported(const std::string& operation, const std::optional<TargetInfo>& target,
                 const osn::Client* client, const std::function<void()>& work) {
  FinishFunction finish = Report(operation, target, client);
  try {
    work();
  } catch (const errors::Error&) {
    finish(errors::FromCurrentException());
    throw;
  } catch (...) {
    errors::ZandrelError wrapped = errors::WrapCurrent();
    finish(wrapped.node());
    // Throws the error whose node was just reported, so the report and the caller hold the same
    // text and call stack.
    throw wrapped;
  }
  finish(nullptr);
}

}  // namespace zandrel::analytics
