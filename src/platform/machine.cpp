/*
 * Answers the operating system and processor words fixed at compile time, and asks the system for
 * the interfaces' link-layer addresses anew on each call. Addresses stay raw bytes until they are
 * formatted as text.
 */
#include "platform/machine.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

namespace zandrel::platform {

namespace {
constexpr std::size_t kMaxAddress = 24;
}

std::string OsName() { return "linux"; }

// The build's target decides, not the running kernel: a 32-bit x86 build answers "386" on a 64-bit
// machine too.
std::string ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
#error "unknown processor architecture"
#endif
}

std::optional<std::vector<HardwareAddress>> HardwareAddresses() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<HardwareAddress> out;
  // Each interface has exactly one AF_PACKET entry, whatever its state.
  for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An entry may come without an address, and the family must be known before the cast below.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
    // glibc stores link-layer addresses up to kMaxAddress bytes (InfiniBand has 20), more than
    // the 8 that struct sockaddr_ll declares.
    std::size_t len = std::min<std::size_t>(ll->sll_halen, kMaxAddress);
    const auto* bytes =
        reinterpret_cast<const uint8_t*>(it->ifa_addr) + offsetof(sockaddr_ll, sll_addr);
    HardwareAddress address(bytes, bytes + len);
    // all_of is true for an empty range, so an address of length 0 is left out too.
    if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) continue;
    out.push_back(std::move(address));
  }
  // The vector holds copies of the bytes, so the list can go.
  freeifaddrs(list);
  return out;
}

std::string FormatHardwareAddress(const HardwareAddress& address) {
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", address[i]);
  }
  return out;
}

}  // namespace zandrel::platform
