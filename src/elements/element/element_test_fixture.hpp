// Test fixture of the element framework tests: the simulator with the instance and
// transaction-log types, one instance entity, a transaction with one running entry, the test
// kinds registered, and element contexts built as the instance engine builds them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/cipher.hpp"
#include "elements/element/context.hpp"
#include "elements/element/type.hpp"
#include "elements/elements.hpp"
#include "instance/entity_spec.hpp"
#include "instance/records_test_fixture.hpp"
#include "instance/saga/entity_spec.hpp"
#include "instance/saga/saga.hpp"
#include "tests/support/kind/test_kind.hpp"

namespace zandrel::elements::element::testing {

class ElementSimTest : public instance::testing::RecordSimTest {
 protected:
  void SetUp() override {
    RecordSimTest::SetUp();
    tests::support::RegisterTestKind();
    type_ = instance::EntitySpec().GetLocalType(client_);
    type_->Realize();
    Realize(instance::saga::EntitySpec(), client_);
    record_ = NewInstance("prod");
    entity_ = NewEntity("prod", *record_);
    transaction_ = instance::saga::LoadTransaction(client_, "acme", "app", "prod");
    log_ = transaction_->NewLog("create/element/perms");
  }

  InstanceEntityPtr NewEntity(const std::string& name, const instance::Instance& record) {
    return std::make_shared<InstanceEntity>(type_->CreateEntity(EntityName(name), record));
  }

  static std::string EntityName(const std::string& instance_name) {
    return "acme.app-1.0.0-" + instance_name;
  }

  // A record as the instance commands make one, with its property bag encrypted.
  std::shared_ptr<instance::Instance> NewInstance(const std::string& name) {
    auto i = std::make_shared<instance::Instance>();
    i->name = name;
    i->solution_name = "app";
    i->solution_vendor = "acme";
    i->solution_version = "1.0.0";
    i->status = instance::kStatusInProgress;
    i->prototype = "urn:tarvex:entity:quorix:solutions_add_on:1.0.0:0b1c9d1e";
    i->encryption_key = "user key";
    i->runtime = instance::NewRuntime(*client_);
    i->NewPropertyBag()->WithNewEncryption(crypto::NewCipher("user key"));
    return i;
  }

  static std::shared_ptr<solution::Manifest> ManifestOf(std::vector<solution::Element> elements) {
    auto m = std::make_shared<solution::Manifest>();
    m->vendor = "acme";
    m->name = "app";
    m->version = "1.0.0";
    m->elements = solution::ElementList(elements.begin(), elements.end());
    return m;
  }

  static solution::Element Elem(std::string name, std::string type,
                                json::Json spec = json::Json()) {
    solution::Element e;
    e.name = std::move(name);
    e.type = std::move(type);
    e.spec = std::move(spec);
    return e;
  }

  // The caller's context of one element, made by the engine's builder: the bag without prefix,
  // the shared record, store, entity handle and transaction view. The element is the manifest's
  // of that name (a bare one when the manifest has none).
  Context NewContext(const std::string& element_name, std::shared_ptr<solution::Manifest> manifest,
                     std::vector<InstanceEntity> siblings = {}) {
    Scope scope;
    scope.client = client_;
    scope.instance = record_;
    scope.entity_instance = entity_;
    scope.siblings = std::move(siblings);
    scope.properties = record_->NewPropertyBag()->WithEncryption(crypto::NewCipher("user key"));
    scope.runtime = record_->runtime;
    const solution::Element* listed = manifest ? manifest->elements.Find(element_name) : nullptr;
    scope.manifest = std::move(manifest);
    return listed ? scope.For(*listed, log_) : scope.For(Elem(element_name, ""), log_);
  }

  // The requests that changed the instance entity since the journal was cleared.
  size_t InstanceSaves() {
    return Count("PUT", "/cloudapi/1\\.0\\.0/entities/" + entity_->Identifier());
  }

  std::optional<entity::Type<instance::Instance>> type_;
  std::shared_ptr<instance::Instance> record_;
  InstanceEntityPtr entity_;
  instance::saga::TransactionPtr transaction_;
  instance::saga::LogPtr log_;
};

}  // namespace zandrel::elements::element::testing
