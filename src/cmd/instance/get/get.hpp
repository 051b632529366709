// `get instances`: lists the instances of the local add-on that exist on the server, as a table,
// JSON or YAML. It only reads: no entity type is created and no entity changed.
#pragma once

#include <memory>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cmd/command.hpp"
#include "cmd/osn_client_options.hpp"
#include "cmd/output.hpp"
#include "instance/instance.hpp"
#include "json/binding.hpp"

namespace zandrel::cmd::instance::get {

namespace detail {
inline constexpr auto kInstanceFields = zandrel::instance::Instance::JsonFields();
// The key of the member that is never listed: the user's encryption key.
inline constexpr std::string_view kHiddenKey = "encryptionKey";

template <std::size_t I>
constexpr auto ListedField() {
  if constexpr (std::get<I>(kInstanceFields).key == kHiddenKey) {
    return std::tuple<>();
  } else {
    return std::make_tuple(std::get<I>(kInstanceFields));
  }
}

template <std::size_t... I>
constexpr auto ListedFields(std::index_sequence<I...>) {
  return std::tuple_cat(ListedField<I>()...);
}
}  // namespace detail

// An instance record as JSON and YAML show it: every member in record order, except the user's
// encryption key, which protects the instance's secure properties.
struct ListedInstance : zandrel::instance::Instance {
  static constexpr auto JsonFields() {
    return detail::ListedFields(
        std::make_index_sequence<std::tuple_size_v<decltype(detail::kInstanceFields)>>());
  }
};
static_assert(std::tuple_size_v<decltype(ListedInstance::JsonFields())> + 1 ==
                  std::tuple_size_v<decltype(detail::kInstanceFields)>,
              "the instance record no longer has the hidden key");

struct Options : OsnClientOptions, OutputOptions {
  // The connection option messages, then the output format's; all together.
  void Validate() const;
  void Run() const;

  // "No instances found" for none, else the records in the chosen format.
  void PrintInstances(const std::vector<zandrel::instance::Instance>& instances) const;
  void PrintInstanceTable(const std::vector<zandrel::instance::Instance>& instances) const;
};

// The records as JSON and YAML print them, in the same order.
std::vector<ListedInstance> ListInstances(
    const std::vector<zandrel::instance::Instance>& instances);
// The table row of one record: name, "<ready>/<elements>", status, scope, resource count.
TableRow InstanceTableRow(const zandrel::instance::Instance& instance);

std::shared_ptr<Command> NewGetCommand();

}  // namespace zandrel::cmd::instance::get
