// Property templates of element specs: the template engine with its functions (random, property,
// osn, org, runtime, instance, request, required, default), reached the way a spec reaches it.
// The input is the spec: JSON when it is JSON, else one text.
#include <exception>

#include <nlohmann/json.hpp>

#include "elements/element/context.hpp"
#include "elements/element/template.hpp"
#include "elements/element/template_engine.hpp"
#include "fuzz_input.hpp"
#include "instance/property_bag.hpp"

using namespace zandrel;
namespace tmpl = elements::element::tmpl;

namespace {

const elements::element::Context& FuzzContext() {
  static const elements::element::Context context = [] {
    elements::element::Context c;
    auto properties = std::make_shared<instance::PropertyMap>();
    (*properties)["db.host"] = "db.example";
    (*properties)["db.port"] = 5432;
    (*properties)["flag"] = true;
    (*properties)["empty"] = nullptr;
    (*properties)["list"] = json::Json::array({1, "two", 3.5});
    c.properties = instance::NewPropertyBag(properties);
    c.instance = std::make_shared<instance::Instance>();
    c.instance->name = "fuzz-instance";
    c.element_name = "element";
    return c;
  }();
  return context;
}

// The engine alone, with double-quoted operands (a spec's JSON text escapes those quotes).
const tmpl::FunctionMap& EngineFunctions() {
  static const tmpl::FunctionMap functions = {
      {"echo",
       [](std::vector<tmpl::Value>& args) {
         return args.empty() ? tmpl::Value::Plain(nullptr) : args.back();
       }},
      {"fail", [](std::vector<tmpl::Value>&) -> tmpl::Value { throw tmpl::TemplateError("fail"); }},
      {"property",
       [](std::vector<tmpl::Value>& args) {
         return tmpl::Value::Property("key", args.empty() ? std::nullopt : args[0].value);
       }},
  };
  return functions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::Text(data, size));
  solution::Element element;
  element.name = "element";
  element.type = "role";
  element.spec = json::Json::parse(text, nullptr, false);
  if (element.spec.is_discarded()) element.spec = text;
  try {
    std::string output = elements::element::ExecuteSpecTemplate(FuzzContext(), element);
    json::Json decoded = json::Json::parse(output, nullptr, false);
    if (decoded.is_discarded()) return 0;
  } catch (const std::exception&) {
  }
  try {
    tmpl::Template t = tmpl::Template::Parse("raw", text, EngineFunctions());
    (void)t.Execute();
  } catch (const std::exception&) {
  }
  return 0;
}
