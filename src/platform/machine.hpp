// Facts about the machine and this build that the usage-data reports carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::platform {

using HardwareAddress = std::vector<uint8_t>;

// The operating system word of this build ("linux").
std::string OsName();
// The processor word of this build ("amd64", "arm64", ...).
std::string ArchName();

// The hardware (link-layer) address of every network interface that has one, down interfaces
// included, in the order the system lists them; duplicates are kept. An all-zero address (the
// loopback interface's, or a tunnel's) is no address and is left out. Nothing when the
// interfaces cannot be listed.
std::optional<std::vector<HardwareAddress>> HardwareAddresses();

// Lower-case hexadecimal byte pairs separated by ":" ("02:42:ac:11:00:02").
std::string FormatHardwareAddress(const HardwareAddress& address);

}  // namespace zandrel::platform
