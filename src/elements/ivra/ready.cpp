// The ready wait: the Ivra's machines publish their facts as extra configuration; they are
// copied into the element's properties until the ready condition holds.
#include <fmt/format.h>

#include <array>
#include <memory>
#include <string_view>

#include "elements/ivra/common.hpp"
#include "errors/errors.hpp"
#include "osn/ivra/ivra.hpp"
#include "osn/network/network.hpp"
#include "progress/progress.hpp"
#include "utils/clock.hpp"

namespace zandrel::elements::ivra {
namespace {

// Extra-configuration keys stored plain; every other key may carry a secret.
constexpr std::array<std::string_view, 17> kWellKnownUnsecureExtraConfigPrefixes = {
    "pciBridge",     "pryx",
    "scsi",          "network",
    "ethernet",      "hpet",
    "cloud.uuid",    "migrate.",
    "trelkin.",      "svga.",
    "numa.",         "nvram",
    "quorix.tools.", "guestinfo.gondrix.",
    "monitor.",      "virtualhw.",
    "sched."};

// An attempt that is not ready is followed by this pause, so a guest's change may go unnoticed for
// about that long.
constexpr utils::Duration kReadyPollDelay = std::chrono::seconds(10);
constexpr int kDefaultTimeoutMinutes = 5;

// Matches by prefix, so "scsi0:0.present" passes through "scsi". A prefix without a trailing dot
// also admits longer words that begin with it, so a new entry should be no shorter than needed.
bool IsUnsecureKey(const std::string& key) {
  for (std::string_view prefix : kWellKnownUnsecureExtraConfigPrefixes) {
    // substr clamps its count, so a key shorter than the prefix simply compares unequal.
    if (std::string_view(key).substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// The dotted-decimal IPv4 mask of a prefix length.
std::string MaskOf(int prefix_length) {
  if (prefix_length < 0 || prefix_length > 32) {
    throw errors::Newf("invalid subnet prefix length {}", prefix_length);
  }
  // Zero has its own case because shifting a 32-bit value by 32 is undefined in C++. A length of
  // 20 shifts by 12 and gives 255.255.240.0.
  uint32_t mask = prefix_length == 0 ? 0 : ~uint32_t{0} << (32 - prefix_length);
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff,
                     mask & 0xff);
}

// Polls the Ivra until the ready condition holds, copying its facts into the properties on each
// attempt. The context, spec and resources are kept by reference and must outlive the operation;
// only the id is its own copy.
class ReadyConditionOperation : public progress::Operation {
 public:
  ReadyConditionOperation(const element::Context& ctx, const SpecIvra& spec, std::string ivra_id,
                          const OrgResources& resources)
      : ctx_(ctx),
        spec_(spec),
        ivra_id_(std::move(ivra_id)),
        resources_(resources),
        tracker_(std::make_shared<progress::Tracker>("Waiting for Ivra")) {
    // The logger exists only in silent mode, so every use of it must first test that it is set.
    if (progress::IsSilent()) logger_ = logging::WithFields({{"ivraId", ivra_id_}});
  }

  progress::TrackerPtr GetTracker() override { return tracker_; }

  std::any Run() override {
    // A timeout of zero or less selects the default.
    int minutes = spec_.timeout_minutes > 0 ? spec_.timeout_minutes : kDefaultTimeoutMinutes;
    utils::TimePoint deadline = utils::Now() + std::chrono::minutes(minutes);
    while (true) {
      if (Attempt()) {
        tracker_->MarkAsDone();
        return {};
      }
      // Gives up early when the next attempt would start past the deadline. With 5 minutes, an
      // attempt ending at 4:55 is the last, since 5:05 lies beyond the limit.
      if (utils::Now() + kReadyPollDelay > deadline) break;
      utils::Sleep(kReadyPollDelay);
    }
    throw errors::Newf("timed out waiting for VM properties to become available");
  }

 private:
  // Returns false only for an unmet condition, which leads to another try. A machine that is not
  // powered on throws instead and ends the wait at once.
  bool Attempt() {
    osn::ivra::VirtualApplication ivra = osn::ivra::Get(*ctx_.client, ivra_id_);
    if (ivra.status != osn::ivra::kStatusPoweredOn) {
      throw errors::Newf("Ivra is not powered on: status {}", ivra.status);
    }
    for (const auto& vm : ivra.children.vm) {
      if (vm.status != osn::ivra::kStatusPoweredOn) {
        throw errors::Newf("VM '{}' is not powered on: status {}", vm.name, vm.status);
      }
    }
    // Scraping comes first because the condition is checked against the stored properties, which
    // this call refreshes.
    Scrape(ivra);
    std::string reason;
    if (IsReady(reason)) return true;
    if (logger_) logger_->Debug(reason);
    return false;
  }

  // The keys the element writes itself. A guest key of the same name is left out: what the
  // tool records (such as the Ivra's id, by which the agent road finds its appliance) is not
  // the guest's to replace.
  bool IsOwnOutput(const std::string& key) const {
    static constexpr std::array<std::string_view, 5> kFixed = {"vdc.id", "vdc.name", "ivra.id",
                                                               "ivra.name", "ip"};
    static constexpr std::array<std::string_view, 5> kSubnet = {
        ".subnet.gateway", ".subnet.dnsServer1", ".subnet.dnsServer2", ".subnet.prefixLength",
        ".subnet.mask"};
    for (std::string_view own : kFixed) {
      if (key == own) return true;
    }
    for (const OvfProperty& p : spec_.ovf_properties) {
      if (key == p.key) return true;
    }
    // The names must match those Scrape builds, such as "network0.subnet.gateway"; an output added
    // there needs its suffix here too. Names are held back even for a network that has no subnet.
    for (size_t i = 0; i < resources_.networks.size(); ++i) {
      for (std::string_view suffix : kSubnet) {
        if (key == fmt::format("network{}{}", i, suffix)) return true;
      }
    }
    return false;
  }

  // Runs on every attempt and overwrites earlier values, so properties are filled in even when the
  // wait later times out.
  void Scrape(const osn::ivra::VirtualApplication& ivra) {
    for (const auto& [key, value] : ivra.children.vm.ExtractExtraConfig()) {
      if (IsOwnOutput(key)) {
        if (logger_) {
          logger_->WithFields({{"key", key}})
              .Debug("Extra configuration key left out: the element writes it itself");
        }
        continue;
      }
      if (IsUnsecureKey(key)) {
        ctx_.properties->Set(key, value);
      } else {
        // An unknown key is stored as secure, so a secret under an unforeseen name does not end up
        // in plain form.
        ctx_.properties->SetSecure(key, value);
      }
    }
    ctx_.properties->Set("ip", ivra.children.vm.ExtractPrimaryIp());
    for (size_t i = 0; i < resources_.networks.size(); ++i) {
      osn::network::OrgVdcNetwork network =
          osn::network::GetOrgVdcNetwork(*ctx_.client, resources_.networks[i].id);
      std::string prefix = fmt::format("network{}", i);
      if (network.subnets.values.empty()) {
        // Nothing to describe: the outputs of this network stay unset.
        if (logger_) logger_->Debugf("network {} has no subnet", network.name);
        continue;
      }
      // Only the first subnet is described, even when the network has several.
      const osn::network::OrgVdcNetworkSubnet& subnet = network.subnets.values.front();
      ctx_.properties->Set(prefix + ".subnet.gateway", subnet.gateway);
      ctx_.properties->Set(prefix + ".subnet.dnsServer1", subnet.dns_server1);
      ctx_.properties->Set(prefix + ".subnet.dnsServer2", subnet.dns_server2);
      // Computed before the prefix length is stored: an invalid length throws here, and neither of
      // the two values is written.
      std::string mask = MaskOf(subnet.prefix_length);
      ctx_.properties->Set(prefix + ".subnet.prefixLength", std::to_string(subnet.prefix_length));
      ctx_.properties->Set(prefix + ".subnet.mask", mask);
    }
  }

  // Whether the stored value of `key` is secure (its value must never reach a log).
  bool IsSecure(const std::string& key) const {
    // Looks at the raw stored entry, under the element's name and a dot, because the "secure@"
    // mark is part of the stored string.
    auto map = ctx_.properties->GetInnerMap();
    auto it = map->find(ctx_.element_name + "." + key);
    return it != map->end() && it->second.is_string() &&
           it->second.get<std::string>().rfind("secure@", 0) == 0;
  }

  // Stops at the first condition that fails and describes it in reason, which is left untouched on
  // success. With no conditions it returns true, so one scrape is enough.
  bool IsReady(std::string& reason) const {
    for (const auto& [key, expected] : spec_.ready_condition) {
      std::optional<json::Json> value = ctx_.properties->Get(key);
      bool holds;
      std::string current;
      if (value && value->is_string()) current = value->get<std::string>();
      if (expected.empty()) {
        // An empty expectation accepts any value except null or an empty string; a non-string such
        // as false or 0 counts as present.
        holds = value && !value->is_null() && (!value->is_string() || !current.empty());
      } else {
        // Only strings can match, so a stored number 5 does not satisfy an expected "5".
        holds = value && value->is_string() && current == expected;
      }
      if (holds) continue;
      if (value && !value->is_null() && !value->is_string()) current = value->dump();
      // Must stay after the dump above and before the message is built, so that the current value
      // is masked whichever way it was obtained.
      if (IsSecure(key)) current = "(secure)";
      reason = expected.empty() ? fmt::format("property '{}' value is still '{}'", key, current)
                                : fmt::format("property '{}' value expected '{}' but still '{}'",
                                              key, expected, current);
      return false;
    }
    return true;
  }

  const element::Context& ctx_;
  const SpecIvra& spec_;
  std::string ivra_id_;
  const OrgResources& resources_;
  progress::TrackerPtr tracker_;
  std::optional<logging::Logger> logger_;
};

}  // namespace

void WaitForVmProperties(const element::Context& ctx, const SpecIvra& spec,
                         const std::string& ivra_id, const OrgResources& resources) {
  progress::Progress display;
  display.Track(std::make_shared<ReadyConditionOperation>(ctx, spec, ivra_id, resources));
  auto [results, ok] = display.Run();
  // A failure inside the operation comes back as a result, so it is rethrown here to reach the
  // caller.
  for (const auto& r : results) {
    if (r.error) errors::Throw(r.error);
  }
}

void MakeReady(const element::Context& ctx, const SpecIvra& spec, const std::string& ivra_id) {
  osn::ivra::VirtualApplication ivra = osn::ivra::Get(*ctx.client, ivra_id);
  // Power must come before the wait, because the first attempt throws if the Ivra or one of its
  // machines is not powered on.
  if (ivra.status != osn::ivra::kStatusPoweredOn) PowerOnIvra(ctx, ivra_id);
  OrgResources resources = ResolveOrgResources(ctx, spec);
  WaitForVmProperties(ctx, spec, ivra_id, resources);
}

}  // namespace zandrel::elements::ivra
