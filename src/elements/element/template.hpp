// The property templates of element specs: an element's `spec` is written as JSON text, run
// through the template engine with the functions random, property, osn, org, runtime, instance,
// request, required and default, and the output is decoded into the kind's spec record.
//
// The output holds decrypted secrets and generated passwords: it is never logged and no error
// quotes it.
#pragma once

#include <string>

#include "elements/element/context.hpp"
#include "json/binding.hpp"
#include "solution/manifest.hpp"

namespace zandrel::elements::element {

// The key of the runtime fact holding the toolchain version of the instance's runtime record.
inline constexpr const char* kRuntimeToolchainKey = "toolchain.version";

// The spec as JSON text: object keys sorted, and "<", ">" and "&" inside texts written as
// \u003c, \u003e and \u0026.
std::string EncodeSpecText(const json::Json& spec);

// Runs the element's spec (as EncodeSpecText writes it) through the template engine with the
// context's facts and answers the output text, which the caller decodes. `ctx` is the caller's
// context: property reads see the whole bag without the element prefix.
std::string ExecuteSpecTemplate(const Context& ctx, const solution::Element& element);

}  // namespace zandrel::elements::element
