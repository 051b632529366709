// Test fixture of the element kinds' integration tests: the in-process simulator over TLS with
// the tool's instance and transaction-log types realized, a landing zone, and element contexts
// over a real instance entity and transaction-log entry, made by the engine's own builder
// (element::Scope) and run through Type::Run as the instance engine runs them.
//
// Header only: the kind's test program links the element framework and the instance packages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/cipher.hpp"
#include "elements/element/context.hpp"
#include "elements/element/type.hpp"
#include "entity/entity.hpp"
#include "instance/instance.hpp"
#include "instance/saga/entity_spec.hpp"
#include "instance/saga/saga.hpp"
#include "osn/client_test_fixture.hpp"
#include "progress/progress.hpp"

namespace zandrel::tests::support {

inline constexpr const char* kInstanceKey = "instance key 0815";

class ElementKindTest : public osn::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Control().Delete("/__sim/rde");
    progress::SetSilent(true);
    client_ = Connect();
    instance_type_ = instance::EntitySpec().GetLocalType(client_);
    instance_type_->Realize();
    instance::saga::EntitySpec().GetLocalType(client_).Realize();
    SimJson zone = Control().Post("/__sim/landing-zone", SimJson::object());
    landing_zone_.id = zone["organization"]["id"];
    landing_zone_.name = zone["organization"]["name"];
  }

  // A new instance entity of add-on acme/app, version `version`, with an encrypted property bag.
  std::shared_ptr<instance::Instance> NewInstance(const std::string& version = "1.0.0") {
    auto record = std::make_shared<instance::Instance>();
    record->name = "inst-" + std::to_string(++instances_);
    record->solution_name = "app";
    record->solution_vendor = "acme";
    record->solution_version = version;
    record->status = instance::kStatusInProgress;
    record->prototype = "urn:tarvex:entity:quorix:solutions_add_on:1.0.0:0b1c9d1e";
    record->encryption_key = kInstanceKey;
    record->runtime = instance::NewRuntime(*client_);
    record->requests.push_back(instance::Request{instance::kStatusInProgress,
                                                 instance::kOperationCreate, "", "", "admin",
                                                 "2024-05-01T10:00:00.123456789Z", ""});
    bag_ = record->NewPropertyBag()->WithNewEncryption(crypto::NewCipher(kInstanceKey));
    entity_ = std::make_shared<elements::element::InstanceEntity>(
        instance_type_->CreateEntity("acme.app-" + version + "-" + record->name, *record));
    record_ = record;
    return record;
  }

  // Starts a new transaction-log entry of the instance (the next attempt of a step starts none:
  // it keeps the entry, as a retried step does).
  void NewLogEntry(const std::string& id) {
    transaction_ = instance::saga::LoadTransaction(client_, "acme", "app", record_->name);
    log_ = transaction_->NewLog(id);
  }

  // What the instance engine shares among the element operations of one operation, over this
  // fixture's instance, bag and landing zone.
  elements::element::Scope ScopeOf(std::shared_ptr<const solution::Manifest> manifest,
                                   bool with_landing_zone = true) {
    elements::element::Scope scope;
    scope.client = client_;
    scope.instance = record_;
    scope.entity_instance = entity_;
    scope.properties = bag_;
    scope.manifest = std::move(manifest);
    if (with_landing_zone) scope.organization = landing_zone_;
    scope.runtime = record_->runtime;
    return scope;
  }

  // The element context the engine builds for element `name` of `manifest` (a bare element of
  // that name without a manifest) and the current log entry.
  elements::element::Context ContextFor(const std::string& name,
                                        std::shared_ptr<const solution::Manifest> manifest,
                                        bool with_landing_zone = true) {
    const solution::Element* listed = manifest ? manifest->elements.Find(name) : nullptr;
    elements::element::Scope scope = ScopeOf(manifest, with_landing_zone);
    if (listed) return scope.For(*listed, log_);
    return scope.For(solution::Element{name, "", "", json::Json(), {}}, log_);
  }

  // A manifest of add-on acme/app, version `version`, whose only element is `element_name` of
  // manifest type `type` with `spec`.
  static std::shared_ptr<solution::Manifest> ManifestOf(const std::string& element_name,
                                                        const std::string& type, json::Json spec,
                                                        const std::string& version = "1.0.0") {
    auto manifest = std::make_shared<solution::Manifest>();
    manifest->vendor = "acme";
    manifest->name = "app";
    manifest->version = version;
    manifest->elements.push_back(solution::Element{element_name, type, "", std::move(spec), {}});
    return manifest;
  }

  // Runs operation `op` of `kind` on the first element of `manifest`, on the context the
  // engine builds for it.
  void RunElement(const elements::Type& kind, elements::element::Operation op,
                  std::shared_ptr<const solution::Manifest> manifest,
                  bool with_landing_zone = true) {
    elements::element::Context ctx =
        ContextFor(manifest->elements.front().name, manifest, with_landing_zone);
    kind.Run(op, ctx);
  }

  // The instance record as stored on the server now.
  instance::Instance StoredInstance() {
    return instance_type_->GetEntityById(entity_->Identifier()).Object();
  }
  // The data of the current log entry as stored on the server now.
  SimJson StoredLogData() {
    return Control().Get("/__sim/rde/entities/" + log_->EntityId())["record"]["entity"]["data"];
  }

  osn::ClientPtr client_;
  std::optional<entity::Type<instance::Instance>> instance_type_;
  solution::org::Organization landing_zone_;
  std::shared_ptr<instance::Instance> record_;
  elements::element::InstanceEntityPtr entity_;
  instance::PropertyBagPtr bag_;
  instance::saga::TransactionPtr transaction_;
  instance::saga::LogPtr log_;

 private:
  int instances_ = 0;
};

}  // namespace zandrel::tests::support
