// The fake agent appliance (see agent.hpp).
#include "agent.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

#include "modules.hpp"

namespace zandrel::sim {
namespace {

constexpr const char* kKeyEntry = "guestinfo.solution.key.public";
constexpr const char* kArgumentsEntry = "guestinfo.solution.operation.arguments";
constexpr const char* kExitCodeEntry = "guestinfo.solution.operation.exitcode";
constexpr const char* kExitMessageEntry = "guestinfo.solution.operation.exitmsg";
// A prefix rather than a whole key: WriteOutput appends the piece number, counted from 1, and
// RemoveOutput deletes by this prefix.
constexpr const char* kOutputEntry = "guestinfo.solution.operation.output";

using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// How a run ends once its "-2" reads are over.
struct End {
  std::string kind = "success";  // success, failure, hang, external
  std::string code;              // failure: the exit code ("1" when empty)
  std::string message;           // the exit message
  Json records = nullptr;        // log records, written as JSON lines
  std::string log;               // or a log text of its own (base64-encoded like records)
  std::string raw;               // or the joined output as is (not base64)
  // Kept apart from the text so that an empty raw output differs from none given; Pieces and
  // ToJson both test this flag.
  bool has_raw = false;
  int piece_size = 0;         // 0: one piece
  int gap = 0;                // a piece number left out
  int output_after_code = 0;  // hardware reads that see only the first piece after the code

  Json ToJson() const {
    Json out = {{"kind", kind},       {"code", code},
                {"message", message}, {"records", records},
                {"log", log},         {"piece_size", piece_size},
                {"gap", gap},         {"output_after_code", output_after_code}};
    if (has_raw) out["raw"] = raw;
    return out;
  }
};

struct Run {
  std::string vm;
  Json arguments = nullptr;
  std::vector<std::string> problems;
  // Advance moves a run from scheduled to running and on to ended, hang or external. A failed
  // mount goes straight from scheduled to ended, and the finish route can end a run from any other
  // phase.
  std::string phase = "scheduled";  // scheduled, running, ended, hang, external
  int running_left = 0;
  bool mount_failed = false;
  // Kept on the run so that Advance can write the full output later, when Finish wrote just the
  // first piece.
  std::vector<std::string> pieces;  // the output, written when the run ends
  int partial_reads_left = 0;

  Json ToJson() const {
    return Json{{"vm", vm},
                {"arguments", arguments},
                {"problems", problems},
                {"phase", phase},
                {"mount_failed", mount_failed}};
  }
};

struct Appliance {
  std::string name;
  // The number of observed reads that pass before the public key is published.
  int key_reads = 1;
  int running_reads = 1;
  End end;
  std::string mounted;     // a medium the machine has mounted once powered on (its name)
  // Shared ownership lets a redeclared appliance take over the key of the one it replaces.
  PkeyPtr private_key;     // null when the test gave only a public key
  std::string public_pem;  // what the machine publishes
  // The Ivra of that name seen last, and what its machine did.
  std::string ivra;
  int reads = 0;
  bool key_published = false;
  std::vector<Run> runs;

  Json ToJson() const {
    Json runs_json = Json::array();
    for (const auto& r : runs) runs_json.push_back(r.ToJson());
    // The dump says whether a private key is present but does not give the key itself.
    return Json{
        {"name", name},        {"key_reads", key_reads},   {"running_reads", running_reads},
        {"end", end.ToJson()}, {"public_key", public_pem}, {"can_decrypt", private_key != nullptr},
        {"ivra", ivra},        {"reads", reads},           {"key_published", key_published},
        {"runs", runs_json}};
  }
};

struct AgentArea {
  std::map<std::string, Appliance> appliances;  // by Ivra name
};

AgentArea& Area(State& st) { return st.Area<AgentArea>(); }

std::string PublicPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) Fail(500, "cannot write a public key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
  // freed on return.
  return std::string(data, static_cast<size_t>(size));
}

PkeyPtr ReadPrivateKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) Fail(400, "private_key is not a PEM private key");
  return PkeyPtr(key, EVP_PKEY_free);
}

std::string Base64Encode(const std::string& bytes) {
  // Each started group of 3 bytes takes 4 characters: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard alphabet with padding; nothing when the text is not that.
std::optional<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock trims white space around the text by itself, so the characters are checked
  // first to have such text refused.
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. For "TQ==" it returns 3, and taking off
  // the two padding characters leaves the single real byte.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Json& AnyOf(Json& hardware) {
  // Operator[] adds a null member when "any" is absent, and the next line turns it into an array.
  // The reference points into the document, so changes made through it are changes to the machine.
  Json& any = hardware["any"];
  if (!any.is_array()) any = Json::array();
  return any;
}

void SetEntry(Json& any, const std::string& key, const std::string& value) {
  // An existing entry is updated in place, which avoids a second one with the same key; EntryOf
  // reads the first match.
  for (auto& e : any) {
    if (Text(e, "key") == key && Text(e, "_type") == "ExtraConfigType") {
      e["value"] = value;
      return;
    }
  }
  any.push_back(
      Json{{"_type", "ExtraConfigType"}, {"key", key}, {"value", value}, {"required", false}});
}

std::string EntryOf(const Json& any, const std::string& key) {
  if (!any.is_array()) return "";
  for (const auto& e : any) {
    if (Text(e, "key") == key && Text(e, "_type") == "ExtraConfigType") return Text(e, "value");
  }
  // An absent entry and one with an empty value look the same to the caller.
  return "";
}

void RemoveOutput(Json& any) {
  Json kept = Json::array();
  for (const auto& e : any) {
    // rfind with position 0 is a prefix test, so it matches the numbered output entries whatever
    // their number.
    if (Text(e, "key").rfind(kOutputEntry, 0) != 0) kept.push_back(e);
  }
  any = kept;
}

VmRecord* FirstVm(State& st, IvraRecord& ivra) {
  // The first machine of the Ivra plays the appliance. The result is null when there is no machine
  // or its record is gone.
  if (ivra.vms.empty()) return nullptr;
  auto it = Landing(st).vms.find(ivra.vms.front());
  return it == Landing(st).vms.end() ? nullptr : &it->second;
}

bool MediaMounted(const VmRecord& vm) {
  if (!vm.doc.contains("section")) return false;
  for (const auto& s : vm.doc["section"]) {
    if (Text(s, "_type") != "VmSpecSectionType" || !s.contains("mediaSection")) continue;
    // value() returns a copy, which the const reference keeps alive. The first specification
    // section with a media section decides, and in it the first drive alone.
    const Json& settings = s["mediaSection"].value("mediaSettings", Json::array());
    return settings.is_array() && !settings.empty() && settings[0].contains("mediaImage") &&
           !settings[0]["mediaImage"].is_null();
  }
  return false;
}

// The output entries' texts: the log (records as JSON lines) base64-encoded, or the raw text.
std::vector<std::string> Pieces(const End& end, const std::string& log_text) {
  std::string text;
  // Raw text goes out unencoded and comes before everything else. Otherwise the caller's log text
  // is used, then the records, then the script's own log, each taken only when the ones before it
  // gave nothing.
  if (end.has_raw) {
    text = end.raw;
  } else {
    std::string log = log_text;
    if (log.empty() && end.records.is_array()) {
      for (const auto& r : end.records) log += r.dump() + "\n";
    }
    if (log.empty()) log = end.log;
    text = Base64Encode(log);
  }
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  // A size of 0 or less means one piece. With size 4, a text of 10 characters becomes pieces of 4,
  // 4 and 2.
  size_t size = end.piece_size > 0 ? static_cast<size_t>(end.piece_size) : text.size();
  for (size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

void WriteOutput(Json& any, const std::vector<std::string>& pieces, int gap, size_t count) {
  // Old entries go first, so a shorter output leaves no higher-numbered pieces behind.
  RemoveOutput(any);
  for (size_t i = 0; i < pieces.size() && i < count; ++i) {
    // The gap is counted from 1 like the entry numbers, so 0 skips nothing. The others keep their
    // numbers: gap 2 of 3 pieces leaves entries 1 and 3.
    if (static_cast<int>(i + 1) == gap) continue;
    SetEntry(any, kOutputEntry + std::to_string(i + 1), pieces[i]);
  }
}

// Ends the run: output, exit message and code.
void Finish(Run& run, Json& any, const End& end, const std::string& code,
            const std::string& message, const std::string& log_text) {
  run.phase = "ended";
  run.pieces = Pieces(end, log_text);
  run.partial_reads_left = end.output_after_code;
  // With partial reads to come, just the first piece is written beside the exit code; Advance adds
  // the rest once the count runs out.
  WriteOutput(any, run.pieces, end.gap, run.partial_reads_left > 0 ? 1 : run.pieces.size());
  if (!message.empty()) SetEntry(any, kExitMessageEntry, message);
  SetEntry(any, kExitCodeEntry, code);
}

void Advance(Appliance& a, Run& run, Json& any) {
  if (run.phase == "ended") {
    // With output_after_code at 2, the first call after the end lowers the count to 1 and changes
    // nothing, and the second reaches 0 and writes all pieces. Further calls leave the output
    // alone.
    if (run.partial_reads_left > 0 && --run.partial_reads_left == 0) {
      WriteOutput(any, run.pieces, a.end.gap, run.pieces.size());
    }
    return;
  }
  if (run.phase == "scheduled") {
    if (run.mount_failed) {
      // The empty End gives no output, so a failed mount leaves just its message and code 1,
      // whatever ending the script names.
      Finish(run, any, End{}, "1", "ERROR_MOUNT_CDROM", "");
      return;
    }
    run.phase = "running";
    // Control falls through, so this same read already uses up one running read. With
    // running_reads at 1, the first call writes "-2" and the second ends the run; with 0 the first
    // call ends it.
    run.running_left = a.running_reads;
  }
  if (run.phase != "running") return;  // hang, external: "-2" until told otherwise
  if (run.running_left > 0) {
    --run.running_left;
    SetEntry(any, kExitCodeEntry, "-2");
    return;
  }
  if (a.end.kind == "hang" || a.end.kind == "external") {
    // From here on the phase test above returns early and the entry keeps its "-2". The finish
    // route is what can still end such a run.
    run.phase = a.end.kind;
    SetEntry(any, kExitCodeEntry, "-2");
    return;
  }
  // Success gives "0" even if the script names a code; a failure without a code gives "1".
  std::string code = a.end.kind == "success" ? "0" : (a.end.code.empty() ? "1" : a.end.code);
  Finish(run, any, a.end, code, a.end.message, "");
}

// A medium of another origin in the machine's drive.
void Mount(VmRecord& vm, const std::string& base_url, const std::string& name) {
  for (auto& s : vm.doc["section"]) {
    if (Text(s, "_type") != "VmSpecSectionType" || !s.contains("mediaSection")) continue;
    auto& settings = s["mediaSection"]["mediaSettings"];
    // Without a drive entry there is nowhere to put the medium, and the machine is left unchanged.
    if (!settings.is_array() || settings.empty()) return;
    std::string id = NewUuid();
    // The link and the URN share one new id. Once this member is set, MediaMounted reports true
    // for the machine.
    settings[0]["mediaImage"] = Json{{"href", base_url + "/api/media/" + id},
                                     {"id", "urn:tarvex:media:" + id},
                                     {"name", name},
                                     {"type", kMediaMediaType}};
    settings[0]["mediaState"] = "CONNECTED";
    return;
  }
}

Appliance* Find(State& st, const std::string& name) {
  auto& all = Area(st).appliances;
  auto it = all.find(name);
  return it == all.end() ? nullptr : &it->second;
}

// The appliance of the Ivra, its per-Ivra state reset when the Ivra is a new one.
Appliance* Bind(State& st, const IvraRecord& ivra) {
  Appliance* a = Find(st, ivra.name);
  if (a == nullptr) return nullptr;
  // The Ivra's id shows that a new one has taken the name, so read counting and key publishing
  // start again. Runs are kept, and Observe passes over those that belong to another machine.
  if (a->ivra != ivra.id) {
    a->ivra = ivra.id;
    a->reads = 0;
    a->key_published = false;
  }
  return a;
}

// The decoded argument set of `hex`; problems are recorded on the run.
Json Decode(const Appliance& a, Run& run, const std::string& hex) {
  if (!a.private_key) {
    run.problems.push_back("the appliance has no private key to decrypt with");
    return nullptr;
  }
  // One encrypted block is as long as the key, with two digits per byte: a 3072-bit key has blocks
  // of 384 bytes, or 768 digits.
  const size_t block = static_cast<size_t>(EVP_PKEY_get_size(a.private_key.get()));
  if (hex.empty() || hex.size() % (2 * block) != 0) {
    run.problems.push_back("bad hex: " + std::to_string(hex.size()) +
                           " digits are no whole number of " + std::to_string(2 * block) +
                           "-digit blocks");
    return nullptr;
  }
  // This has to precede the conversion below, because std::stoi throws on text that is not a
  // number.
  if (!std::all_of(hex.begin(), hex.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    run.problems.push_back("bad hex: not lower-case hexadecimal digits");
    return nullptr;
  }
  std::string joined;
  for (size_t at = 0; at < hex.size(); at += 2 * block) {
    std::string bytes(block, '\0');
    for (size_t i = 0; i < block; ++i) {
      bytes[i] = static_cast<char>(std::stoi(hex.substr(at + 2 * i, 2), nullptr, 16));
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(a.private_key.get(), nullptr), EVP_PKEY_CTX_free);
    std::string plain(block, '\0');
    // On input this is the room in the buffer, on output the length of the plain text. PKCS #1
    // padding makes that shorter than the block, so just the first len bytes are joined.
    size_t len = plain.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) <= 0) {
      run.problems.push_back("block " + std::to_string(at / (2 * block) + 1) + " does not decrypt");
      return nullptr;
    }
    joined += plain.substr(0, len);
  }
  // Base64 is decoded after all blocks are joined, so a block may end in the middle of a
  // four-character group.
  auto text = Base64Decode(joined);
  if (!text) {
    run.problems.push_back("the decrypted text is not base64");
    return nullptr;
  }
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so takes the same branch as any other wrong kind.
  Json parsed = Json::parse(*text, nullptr, false);
  if (!parsed.is_object()) {
    run.problems.push_back("the argument set is not a JSON object");
    return nullptr;
  }
  return parsed;
}

// What the write changed apart from the arguments and the exit code.
void CheckOtherMembers(Run& run, const Json& before, const Json& after) {
  // Copies are compared because "any" is erased from both sides, and the caller goes on using the
  // real section.
  Json b = before;
  Json a = after;
  Json any_before = b.contains("any") ? b["any"] : Json::array();
  Json any_after = a.contains("any") ? a["any"] : Json::array();
  b.erase("any");
  a.erase("any");
  if (a != b) run.problems.push_back("the write changed members besides \"any\"");
  // Entries stay in order and arrays compare by position, so moving an entry counts as a change
  // just as editing one does.
  auto others = [](const Json& any) {
    Json out = Json::array();
    if (!any.is_array()) return out;
    for (const auto& e : any) {
      std::string key = Text(e, "key");
      if (key != kArgumentsEntry && key != kExitCodeEntry) out.push_back(e);
    }
    return out;
  };
  if (others(any_before) != others(any_after)) {
    run.problems.push_back("the write changed extra-configuration entries of the appliance");
  }
}

End ReadEnd(const Json& j) {
  End end;
  // A value that is no object yields the default ending: success with no message and no output.
  if (!j.is_object()) return end;
  end.kind = Text(j, "kind", "success");
  if (end.kind != "success" && end.kind != "failure" && end.kind != "hang" &&
      end.kind != "external") {
    Fail(400, "end.kind must be success, failure, hang or external");
  }
  end.code = Text(j, "code");
  end.message = Text(j, "message");
  end.records = j.value("records", Json(nullptr));
  end.log = Text(j, "log");
  if (j.contains("raw")) {
    end.raw = Text(j, "raw");
    end.has_raw = true;
  }
  end.piece_size = j.value("piece_size", 0);
  end.gap = j.value("gap", 0);
  end.output_after_code = j.value("output_after_code", 0);
  return end;
}

void Observe(State& st, IvraRecord& ivra, bool hardware_read) {
  Appliance* a = Bind(st, ivra);
  // Bind comes first so that a new Ivra resets the counters even while it is not powered on.
  // Status 4 is the powered-on state, and reads in other states are not counted.
  if (a == nullptr || ivra.status != 4) return;
  VmRecord* vm = FirstVm(st, ivra);
  if (vm == nullptr) return;
  Json* hardware = HardwareSection(*vm);
  if (hardware == nullptr) return;
  Json& any = AnyOf(*hardware);
  ++a->reads;
  // The read was counted just above, so key_reads at 1 lets the first read pass and publishes on
  // the second. The scripted medium is mounted in the same step.
  if (!a->key_published && a->reads > a->key_reads) {
    SetEntry(any, kKeyEntry, a->public_pem);
    a->key_published = true;
    if (!a->mounted.empty()) Mount(*vm, st.base_url, a->mounted);
  }
  // Other reads count towards publishing the key, but the run moves on hardware reads alone.
  if (!hardware_read || a->runs.empty()) return;
  Run& run = a->runs.back();
  // The latest run may belong to the machine of an earlier Ivra of the same name; such a run must
  // not write into this one.
  if (run.vm != vm->id) return;
  Advance(*a, run, any);
}

}  // namespace

void AgentObserveRead(State& st, IvraRecord& ivra) { Observe(st, ivra, false); }

void AgentObserveHardwareRead(State& st, IvraRecord& ivra) { Observe(st, ivra, true); }

void AgentObserveHardwareWrite(State& st, IvraRecord& ivra, VmRecord& vm, const Json& before) {
  Appliance* a = Bind(st, ivra);
  if (a == nullptr) return;
  VmRecord* first = FirstVm(st, ivra);
  if (first == nullptr || first->id != vm.id) return;
  Json* hardware = HardwareSection(vm);
  if (hardware == nullptr) return;
  Json& any = AnyOf(*hardware);
  // An exit code of "-1" in the written section marks a new operation; other writes start no run.
  if (EntryOf(any, kExitCodeEntry) != "-1") return;
  Run run;
  run.vm = vm.id;
  // This comparison must come before RemoveOutput below, or the appliance's own clean-up would be
  // reported as a change made by the client.
  CheckOtherMembers(run, before, *hardware);
  if (ivra.status != 4) run.problems.push_back("the machine is not powered on");
  // Problems are recorded and the write is not refused: the run is added even when decoding fails,
  // with null arguments.
  run.arguments = Decode(*a, run, EntryOf(any, kArgumentsEntry));
  run.mount_failed = !MediaMounted(vm);
  // What an earlier run wrote is gone when the appliance takes the new one.
  RemoveOutput(any);
  // The run starts as scheduled and takes its first step at the next hardware read of this
  // machine.
  a->runs.push_back(std::move(run));
}

void RegisterAgentRoutes(Router& r) {
  const RouteOptions c = kControlRoute;
  // {"name", "key_reads" = 1, "running_reads" = 1, "mounted" (a medium's name), "private_key" |
  // "public_key" (PEM; else an
  // RSA key of 3072 bits), "end": {"kind", "code", "message", "records" | "log" | "raw",
  // "piece_size", "gap", "output_after_code"}}. Declaring a name again replaces its script
  // and keeps its runs.
  r.Post(
      "/__sim/agent",
      [](Call& call) {
        Json body = call.ControlBody();
        std::string name = Text(body, "name");
        if (name.empty()) Fail(400, "name is required");
        Appliance fresh;
        fresh.name = name;
        fresh.key_reads = body.value("key_reads", 1);
        fresh.running_reads = body.value("running_reads", 1);
        fresh.end = ReadEnd(body.value("end", Json::object()));
        fresh.mounted = Text(body, "mounted");
        if (body.contains("private_key")) {
          fresh.private_key = ReadPrivateKey(Text(body, "private_key"));
          fresh.public_pem = PublicPem(fresh.private_key.get());
        } else if (body.contains("public_key")) {
          // With just a public key the appliance can publish it but not decrypt, which Decode
          // records as a problem on the run.
          fresh.public_pem = Text(body, "public_key");
        }
        Appliance* old = Find(call.state, name);
        if (old != nullptr) {
          fresh.ivra = old->ivra;
          fresh.reads = old->reads;
          fresh.key_published = old->key_published;
          fresh.runs = old->runs;
          // The old keys are kept unless the body brings one, so redeclaring an appliance does not
          // invalidate a key a client has already read.
          if (!body.contains("private_key") && !body.contains("public_key")) {
            fresh.private_key = old->private_key;
            fresh.public_pem = old->public_pem;
          }
        }
        // Reached with no key from the body or from an earlier declaration, so a new pair is made.
        if (fresh.public_pem.empty()) {
          EVP_PKEY* key = EVP_RSA_gen(3072);
          if (key == nullptr) Fail(500, "cannot make an RSA key");
          fresh.private_key = PkeyPtr(key, EVP_PKEY_free);
          fresh.public_pem = PublicPem(key);
        }
        Area(call.state).appliances[name] = std::move(fresh);
        // The reply is built from the stored appliance because fresh has been moved from.
        call.Reply(201, Area(call.state).appliances[name].ToJson());
      },
      c);
  // {"name", "code", "log" (the log text; base64-encoded here), "message"}: the appliance's
  // running run ends now.
  r.Post(
      "/__sim/agent/finish",
      [](Call& call) {
        Json body = call.ControlBody();
        State& st = call.state;
        Appliance* a =
            &FindOr404(Find(st, Text(body, "name")), "no agent appliance " + Text(body, "name"));
        if (a->runs.empty()) Fail(400, "the appliance has not been given an operation");
        Run& run = a->runs.back();
        if (run.phase == "ended") Fail(400, "the appliance's operation has ended already");
        Json* hardware =
            HardwareSection(FindOr404(Landing(st).vms, run.vm, "the appliance's machine is gone"));
        if (hardware == nullptr) Fail(404, "the VM has no virtual hardware section");
        // A copy, so the declared script stays as it was. Raw text and records are cleared to let
        // the given log through, while piece_size, gap and output_after_code still shape the
        // output.
        End end = a->end;
        end.has_raw = false;
        end.records = nullptr;
        end.log = Text(body, "log");
        Finish(run, AnyOf(*hardware), end, Text(body, "code", "0"), Text(body, "message"), end.log);
        call.Reply(200, a->ToJson());
      },
      c);
  r.Get(
      "/__sim/agent",
      [](Call& call) {
        // The route and the state dump share DumpAgent, so both show the same content.
        Json out;
        DumpAgent(call.state, out);
        call.Reply(200, out["agent"]);
      },
      c);
}

void DumpAgent(State& st, Json& out) {
  Json all = Json::array();
  for (const auto& [name, a] : Area(st).appliances) all.push_back(a.ToJson());
  out["agent"] = Json{{"appliances", all}};
}

}  // namespace zandrel::sim
