/*
 * Turns an element's spec into finished JSON text: the spec is encoded with sorted keys, parsed as
 * a template and executed with the functions defined here. Each function gets its evaluated
 * arguments and works from those alone or also from the caller's Context, which is reached through
 * a pointer and must stay alive until execution ends. Property values stay marked as properties,
 * so a later pipeline stage can tell a missing one from an empty text. Failures are exceptions,
 * and a missing required property has its own type, so its message reaches the caller without a
 * template location.
 */
#include "elements/element/template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "crypto/password.hpp"
#include "elements/element/template_engine.hpp"
#include "errors/errors.hpp"
#include "utils/random.hpp"

namespace zandrel::elements::element {

namespace {

using tmpl::Value;

// The longest text `random` makes.
constexpr int kMaxRandomTextLength = 4096;

// The argument at `i` as a text; the function's failure otherwise.
const std::string& TextArg(const std::vector<Value>& args, size_t i) {
  // A property value is refused even when it holds a string, so a property cannot be piped
  // straight into `random` or serve as a key. The returned reference points into `args` and is
  // valid no longer than that vector.
  if (i >= args.size() || args[i].is_property || !args[i].value || !args[i].value->is_string()) {
    throw std::runtime_error("wrong type for value; expected string");
  }
  return args[i].value->get_ref<const std::string&>();
}

// A piped value counts too, because the engine appends it to the arguments before the call: `x` |
// property `y` fails with got 2 want 1.
void CheckCount(const std::vector<Value>& args, size_t want) {
  if (args.size() != want) {
    throw std::runtime_error(
        fmt::format("wrong number of args: got {} want {}", args.size(), want));
  }
}

const std::string& KeyArg(const std::vector<Value>& args) {
  CheckCount(args, 1);
  return TextArg(args, 0);
}

Value Text(std::string s) { return Value::Plain(json::Json(std::move(s))); }

int64_t ParseInt(const std::string& key, const std::string& text) {
  int64_t out = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes no leading plus, so one is stepped over. The whole text must then be
  // consumed: "+5" gives 5, while "5x", an empty text and a number beyond 64 bits throw.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw std::runtime_error(fmt::format("{} is not a decimal integer", key));
  }
  return out;
}

Value Random(std::vector<Value>& args) {
  std::map<std::string, std::string> options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = TextArg(args, i);
    size_t colon = arg.find(':');
    if (colon == std::string::npos) {
      throw std::runtime_error(fmt::format("argument {} is not of the form key:value", i + 1));
    }
    std::string value = arg.substr(colon + 1);
    size_t second = value.find(':');
    // The value ends at a second colon, so "symbols:a:b" sets symbols to "a". When a key is
    // repeated, the last argument wins.
    if (second != std::string::npos) value.resize(second);
    options[arg.substr(0, colon)] = value;
  }
  auto int_option = [&](const std::string& key, int64_t default_value) {
    auto it = options.find(key);
    return it == options.end() ? default_value : ParseInt(key, it->second);
  };
  // Reads the option as 64 bits first, so 3000000000 is reported as out of range instead of being
  // changed by the cast.
  auto int32_option = [&](const std::string& key, int default_value) {
    int64_t v = int_option(key, default_value);
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      throw std::runtime_error(fmt::format("{} is out of range", key));
    }
    return static_cast<int>(v);
  };
  std::string type = options.contains("type") ? options["type"] : "";
  if (type == "number") {
    int64_t min = int_option("min", 0);
    int64_t max = int_option("max", std::numeric_limits<int64_t>::max());
    int64_t span = 0;
    // min:10 with max:20 gives a span of 10. Equal bounds give 0 and fail, and min:-1 with the
    // default max overflows the subtraction, which the builtin reports instead of running into
    // undefined behavior.
    if (__builtin_sub_overflow(max, min, &span) || span <= 0) {
      throw std::runtime_error("max must be above min, by at most the largest 64-bit integer");
    }
    return Text(std::to_string(min + utils::PseudoRandomNumber(span)));
  }
  if (type == "string") {
    crypto::PasswordFactory factory;
    factory.min_lower_letters = int32_option("minLowerLetters", 0);
    factory.max_lower_letters = int32_option("maxLowerLetters", -1);
    factory.min_upper_letters = int32_option("minUpperLetters", 0);
    factory.max_upper_letters = int32_option("maxUpperLetters", -1);
    factory.min_digits = int32_option("minDigits", 0);
    factory.max_digits = int32_option("maxDigits", -1);
    factory.min_symbols = int32_option("minSymbols", 0);
    factory.max_symbols = int32_option("maxSymbols", 0);
    factory.min_length = int32_option("length", 8);
    // minLength wins when both options are given, though a malformed `length` has already thrown
    // on the line above.
    if (options.contains("minLength")) factory.min_length = int32_option("minLength", 8);
    factory.max_length = int32_option("maxLength", 0);
    auto symbols = options.find("symbols");
    // An empty `symbols:` option leaves the factory's own set in place.
    if (symbols != options.end() && !symbols->second.empty()) factory.symbols = symbols->second;
    // The text is made in memory, character by character: a length of billions would take the
    // process down instead of failing the element.
    int64_t required = 0;
    for (int minimum : {factory.min_lower_letters, factory.min_upper_letters, factory.min_digits,
                        factory.min_symbols}) {
      // Summed in 64 bits, since four minimums near 2147483647 would overflow an int. A negative
      // minimum counts as 0 so that it cannot offset a large one: 5000 and -5000 still add up to
      // 5000 and are refused.
      required += std::max(minimum, 0);
    }
    if (required > kMaxRandomTextLength || factory.min_length > kMaxRandomTextLength ||
        factory.max_length > kMaxRandomTextLength) {
      throw std::runtime_error(
          fmt::format("length is out of range: at most {} characters", kMaxRandomTextLength));
    }
    return Text(factory.Next());
  }
  throw std::runtime_error(fmt::format("random type '{}'] is not supported", type));
}

// A property value of the instance bag as the caller sees it (no element prefix). A stored null
// and a secure value that cannot be decrypted are no value.
Value Property(const Context& ctx, std::vector<Value>& args) {
  const std::string& key = KeyArg(args);
  // Without a bag the answer is still a property, just one with no value, so `required` can report
  // it and `default` can fill it in.
  if (!ctx.properties) return Value::Property(key, std::nullopt);
  std::optional<json::Json> v = ctx.properties->Get(key);
  if (v && v->is_null()) v.reset();
  return Value::Property(key, std::move(v));
}

Value Osn(const Context& ctx, std::vector<Value>& args) {
  const std::string& key = KeyArg(args);
  // A missing client and an unknown key both give an empty text, not a failure; org, runtime,
  // instance and request follow the same rule. That text is not a property value, so piping it
  // into `required` or `default` fails with a type error.
  if (!ctx.client) return Text("");
  const osn::Client& c = *ctx.client;
  if (key == "host") return Text(c.Host());
  if (key == "port") return Value::Plain(c.Port());
  if (key == "version") return Text(c.ProductVersion().String());
  if (key == "version.api") return Text(c.ApiVersion());
  if (key == "thumbprint") return Text(c.Thumbprint());
  // Printing escapes the line breaks, so the PEM text stays one JSON string.
  if (key == "certificates") return Text(c.Certificates());
  return Text("");
}

Value Org(const Context& ctx, std::vector<Value>& args) {
  const std::string& key = KeyArg(args);
  if (!ctx.organization) return Text("");
  if (key == "id") return Text(ctx.organization->id);
  if (key == "name") return Text(ctx.organization->name);
  return Text("");
}

Value Runtime(const Context& ctx, std::vector<Value>& args) {
  const std::string& key = KeyArg(args);
  if (!ctx.runtime) return Text("");
  if (key == "env") return Text(ctx.runtime->environment);
  if (key == "sdk.version") return Text(ctx.runtime->sdk_version);
  if (key == kRuntimeToolchainKey) return Text(ctx.runtime->toolchain_version);
  return Text("");
}

Value InstanceFact(const Context& ctx, std::vector<Value>& args) {
  const std::string& key = KeyArg(args);
  if (!ctx.instance) return Text("");
  if (key == "name") return Text(ctx.instance->name);
  return Text("");
}

Value Request(const Context& ctx, std::vector<Value>& args) {
  const std::string& key = KeyArg(args);
  // A context without an instance and an instance without requests both end as a null pointer here
  // and give an empty text.
  const instance::Request* last = ctx.instance ? ctx.instance->requests.Last() : nullptr;
  if (!last) return Text("");
  if (key == "operation") return Text(last->operation);
  if (key == "invocation.id") return Text(last->invocation_id);
  if (key == "owner") return Text(last->started_by);
  if (key == "date") return Text(last->started_on);
  return Text("");
}

const Value& PropertyArg(const std::vector<Value>& args, size_t i) {
  if (i >= args.size() || !args[i].is_property) {
    throw std::runtime_error("wrong type for value; expected a property value");
  }
  return args[i];
}

Value Required(std::vector<Value>& args) {
  CheckCount(args, 1);
  const Value& v = PropertyArg(args, 0);
  // The engine rethrows TemplateError unchanged but wraps other exceptions with a location, so the
  // element's failure reads simply "property 'x' is missing".
  if (!v.HasValue()) throw tmpl::TemplateError(fmt::format("property '{}' is missing", v.name));
  return v;
}

Value Default(std::vector<Value>& args) {
  CheckCount(args, 2);
  // The property is the second argument because a piped value is appended last: property `size` |
  // default 5 arrives as 5, then the property. The result keeps the property's mark, so it can be
  // piped on into `required`.
  Value v = PropertyArg(args, 1);
  if (!v.HasValue()) {
    v.value = args[0].value;
  }
  return v;
}

// The lambdas hold the context's address, not a copy, so neither this map nor a template that
// copied it may be executed after `ctx` is gone.
tmpl::FunctionMap Functions(const Context& ctx) {
  const Context* c = &ctx;
  return {
      {"random", Random},
      {"property", [c](std::vector<Value>& a) { return Property(*c, a); }},
      {"osn", [c](std::vector<Value>& a) { return Osn(*c, a); }},
      {"org", [c](std::vector<Value>& a) { return Org(*c, a); }},
      {"runtime", [c](std::vector<Value>& a) { return Runtime(*c, a); }},
      {"instance", [c](std::vector<Value>& a) { return InstanceFact(*c, a); }},
      {"request", [c](std::vector<Value>& a) { return Request(*c, a); }},
      {"required", Required},
      {"default", Default},
  };
}

}  // namespace

std::string EncodeSpecText(const json::Json& spec) {
  // nlohmann::json keeps object keys sorted.
  // Invalid UTF-8 in a text becomes U+FFFD instead of failing the encoding.
  nlohmann::json sorted =
      nlohmann::json::parse(spec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::string text = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // These characters occur only inside texts in JSON, so every one of them is escaped.
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string ExecuteSpecTemplate(const Context& ctx, const solution::Element& element) {
  std::string text = EncodeSpecText(element.spec);
  // Parsing stays outside the try because syntax errors should keep their location, which starts
  // with the element's name. Only functions raise TemplateError, and they first run in Execute.
  tmpl::Template t = tmpl::Template::Parse(element.name, text, Functions(ctx));
  try {
    return t.Execute();
  } catch (const tmpl::TemplateError& e) {
    // The function's own message, without the engine's location.
    throw errors::New(e.what());
  }
}

}  // namespace zandrel::elements::element
