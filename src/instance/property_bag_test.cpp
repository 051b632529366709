/*
 * Tests the property bag through its public interface, often keeping the underlying map at hand to
 * see what is really stored. Several bags are built over one map with different ciphers or
 * prefixes, so that what one writes can be read back through another. The cases go from the key
 * check and secure values through failures and deletion to prefixed views, clearing and the
 * layered bag. The order of steps within a test matters, as later checks build on entries left by
 * earlier ones.
 */
#include "instance/property_bag.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/text.hpp"

namespace zandrel::instance {
namespace {

using json::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Two calls with the same passphrase give separate ciphers that must read each other's texts; the
// key checks depend on it.
CipherPtr Key(const std::string& passphrase) { return crypto::NewCipher(passphrase); }

// Returns the message of the exception, or an empty text when nothing was thrown, so a missing
// failure shows up as a mismatch.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PropertyBagTest, KeyCheck) {
  auto map = std::make_shared<PropertyMap>();
  PropertyBagPtr created = NewPropertyBag(map)->WithNewEncryption(Key("right key"));
  // Stops the test here if the canary is absent, since the at() call that follows would throw.
  ASSERT_TRUE(map->contains(std::string(kEncryptionCheckKey)));
  EXPECT_THAT(map->at(std::string(kEncryptionCheckKey)).get<std::string>(), StartsWith("secure@"));
  EXPECT_TRUE(created->ValidateEncryption());

  // Shares the map but has no cipher. WithEncryption returns a new bag, so plain itself still has
  // none in the checks further down.
  PropertyBagPtr plain = NewPropertyBag(map);
  EXPECT_TRUE(plain->WithEncryption(Key("right key"))->ValidateEncryption());
  // Under the wrong key the canary reads as null instead of throwing, and validation turns that
  // into false.
  EXPECT_FALSE(plain->WithEncryption(Key("wrong key"))->ValidateEncryption());
  EXPECT_FALSE(plain->ValidateEncryption()) << "no cipher";
  EXPECT_FALSE(plain->SupportEncryption());
  EXPECT_TRUE(created->SupportEncryption());

  // An instance made without the canary never validates, whatever the key.
  EXPECT_FALSE(NewPropertyBag()->WithEncryption(Key("right key"))->ValidateEncryption());
  // A canary that was tampered with reads as no value.
  (*map)[std::string(kEncryptionCheckKey)] = "secure@bm90IGEgY2lwaGVy";
  EXPECT_FALSE(plain->WithEncryption(Key("right key"))->ValidateEncryption());
}

TEST(PropertyBagTest, SecureValuesRoundTrip) {
  auto map = std::make_shared<PropertyMap>();
  PropertyBagPtr bag = NewPropertyBag(map)->WithEncryption(Key("k1"));
  bag->SetSecure("password", "s3cr3t-Value");
  const std::string stored = map->at("password").get<std::string>();
  EXPECT_THAT(stored, StartsWith("secure@"));
  EXPECT_THAT(stored, Not(HasSubstr("s3cr3t")));

  EXPECT_EQ(bag->Get("password"), Json("s3cr3t-Value"));
  EXPECT_EQ(NewPropertyBag(map)->Get("password"), Json(stored)) << "without cipher: as stored";
  // The key exists, so the optional is filled, but the value inside is null. A caller can thus
  // tell an unreadable value from an absent one.
  auto wrong = NewPropertyBag(map)->WithEncryption(Key("k2"))->Get("password");
  ASSERT_TRUE(wrong.has_value()) << "found, but no value";
  EXPECT_TRUE(wrong->is_null());
  // GetAll leaves out entries stored as null, but this one is stored as text and turns null only
  // on reading, so it stays in the result.
  EXPECT_EQ(NewPropertyBag(map)->WithEncryption(Key("k2"))->GetAll().at("password"), Json());

  // Lists and objects keep their shape; numbers inside come back as floating-point numbers.
  bag->SetSecure("config", Json::parse(R"({"hosts": ["a", "b"], "port": 5432, "tls": true})"));
  Json config = *bag->Get("config");
  EXPECT_EQ(config["hosts"], Json::parse(R"(["a", "b"])"));
  // The port went in as the integer 5432 and comes back as 5432.0, while the boolean beside it is
  // untouched.
  EXPECT_TRUE(config["port"].is_number_float());
  EXPECT_EQ(config["port"].get<double>(), 5432.0);
  EXPECT_EQ(config["tls"], true);
  EXPECT_EQ(bag->GetAll().at("config"), config);
}

TEST(PropertyBagTest, NumbersReadBack) {
  PropertyBagPtr bag = NewPropertyBag()->WithEncryption(Key("k"));
  bag->Set("plain", 1000000);
  ASSERT_TRUE(bag->Get("plain")->is_number_integer()) << "plain values are stored unchanged";
  EXPECT_EQ(bag->Get("plain")->get<int64_t>(), 1000000);

  // Secure numbers come back as floating-point numbers and still print in shortest form,
  // integral ones without exponent or fraction.
  struct Case {
    Json value;
    std::string text;
  };
  // The integer 1000000 and the float 1000000.0 must print alike, because the difference is gone
  // after a secure round trip. A small number such as 2.5e-7 keeps an exponent, written with two
  // digits.
  const std::vector<Case> cases = {
      {1000000, "1000000"}, {Json(1000000.0), "1000000"}, {-42, "-42"},
      {Json(1.5), "1.5"},   {Json(0.1), "0.1"},           {Json(2.5e-7), "2.5e-07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same key is reused, so each round also overwrites the previous secure value.
    bag->SetSecure("n", c.value);
    Json read = *bag->Get("n");
    EXPECT_TRUE(read.is_number_float());
    EXPECT_EQ(json::DefaultText(read), c.text);
    EXPECT_EQ(json::Marshal(read), c.text);
  }
}

TEST(PropertyBagTest, SetFailuresAndDeletion) {
  PropertyBagPtr plain = NewPropertyBag();
  EXPECT_EQ(ErrorOf([&] { plain->SetSecure("x", "v"); }),
            "Encryption is not supported for property bag");
  // Works on the same map as plain, which has no cipher, so the two differ only in what they may
  // store.
  PropertyBagPtr bag = plain->WithEncryption(Key("k"));
  EXPECT_THAT(ErrorOf([&] { bag->SetSecure("x", std::numeric_limits<double>::infinity()); }),
              StartsWith("Unable to serialize value"));
  EXPECT_FALSE(bag->Get("x").has_value()) << "nothing stored after a failure";

  bag->Set("a", "1");
  bag->SetSecure("b", "2");
  bag->Set("c", Json());  // stores nothing
  bag->Set("a", Json());
  bag->SetSecure("b", Json());
  // Setting null on the absent "c" added nothing, and "a" and "b" are gone. WithEncryption writes
  // no canary, so the map is truly empty.
  EXPECT_TRUE(bag->GetInnerMap()->empty());
  // Deleting needs no cipher.
  plain->Set("d", 1);
  plain->SetSecure("d", Json());
  EXPECT_FALSE(plain->Get("d").has_value());

  // A null stored by someone else is found without a value, and left out of GetAll.
  (*plain->GetInnerMap())["e"] = nullptr;
  ASSERT_TRUE(plain->Get("e").has_value());
  EXPECT_TRUE(plain->Get("e")->is_null());
  EXPECT_FALSE(plain->GetAll().contains("e"));
}

TEST(PropertyBagTest, PrefixedViews) {
  auto map = std::make_shared<PropertyMap>();
  PropertyBagPtr root = NewPropertyBag(map)->WithNewEncryption(Key("k"));
  root->Set("size", 3);
  PropertyBagPtr db = root->WithPrefix("db.");
  // Stored in the shared map as "db.host"; the dot belongs to the prefix and is not added by the
  // bag.
  db->Set("host", "10.0.0.5");
  db->SetSecure("password", "pw");
  root->WithPrefix("web.")->Set("host", "10.0.0.9");

  EXPECT_EQ(map->at("db.host"), "10.0.0.5");
  EXPECT_EQ(db->Get("host"), Json("10.0.0.5"));
  EXPECT_FALSE(db->Get("size").has_value()) << "Get sees only the view's keys";
  // The view's own entries lose "db.", while size and web.host lie outside it and keep their full
  // keys. The canary is left out as internal.
  EXPECT_EQ(db->GetAll(),
            (PropertyMap{
                {"host", "10.0.0.5"}, {"password", "pw"}, {"size", 3}, {"web.host", "10.0.0.9"}}));
  // A prefix replaces the previous one; WithoutPrefix goes back to the whole map.
  db->WithPrefix("b.")->Set("x", 1);
  EXPECT_TRUE(map->contains("b.x"));
  EXPECT_FALSE(map->contains("db.b.x"));
  EXPECT_EQ(db->WithoutPrefix()->Get("db.host"), Json("10.0.0.5"));
  // The view looks for "db.__zandrel_encrypted__", which does not exist yet, and not for the
  // canary that root wrote.
  EXPECT_FALSE(db->ValidateEncryption()) << "the canary lies outside the view";
  EXPECT_TRUE(db->WithoutPrefix()->ValidateEncryption()) << "the cipher is kept";
  // Compares pointers: the view hands out the very map it was built on.
  EXPECT_EQ(db->GetInnerMap(), map);

  // A key of the view wins over an equal key outside it; internal keys never show, also when
  // a canary was written under a prefix.
  root->Set("host", "outside");
  // Writes a second canary, this time under the prefix, beside the one at the root.
  PropertyBagPtr canary_view = NewPropertyBag(map)->WithPrefix("db.")->WithNewEncryption(Key("k"));
  EXPECT_TRUE(map->contains("db.__zandrel_encrypted__"));
  PropertyMap all = canary_view->GetAll();
  EXPECT_EQ(all.at("host"), "10.0.0.5");
  EXPECT_FALSE(all.contains(std::string(kEncryptionCheckKey)));
  EXPECT_FALSE(root->GetAll().contains(std::string(kEncryptionCheckKey)));
}

TEST(PropertyBagTest, ClearKeepsTheCanaryAndOtherViews) {
  auto map = std::make_shared<PropertyMap>();
  PropertyBagPtr root = NewPropertyBag(map)->WithNewEncryption(Key("k"));
  root->Set("size", 3);
  root->WithPrefix("db.")->Set("host", "h1");
  root->WithPrefix("db.")->SetSecure("password", "pw");
  root->WithPrefix("web.")->Set("host", "h2");

  root->WithPrefix("db.")->Clear();
  // Only db.host and db.password are gone; the same key name under "web." is a different entry.
  EXPECT_EQ(root->GetAll(), (PropertyMap{{"size", 3}, {"web.host", "h2"}}));
  EXPECT_TRUE(root->ValidateEncryption());

  root->Clear();
  // The one entry left is the canary, and the last check shows that it still proves the key after
  // a full clear.
  EXPECT_EQ(map->size(), 1u);
  EXPECT_TRUE(map->contains(std::string(kEncryptionCheckKey)));
  EXPECT_TRUE(NewPropertyBag(map)->WithEncryption(Key("k"))->ValidateEncryption());
}

TEST(PropertyBagTest, StagedBag) {
  // Models changes that are not yet applied: the staged bag has a map of its own and comes first
  // in the combination, so its values cover the instance's without altering them.
  auto instance_map = std::make_shared<PropertyMap>();
  PropertyBagPtr instance = NewPropertyBag(instance_map)->WithNewEncryption(Key("k"));
  instance->Set("size", 3);
  instance->Set("name", "old");
  auto staged_map = std::make_shared<PropertyMap>();
  PropertyBagPtr staged = NewPropertyBag(staged_map);
  staged->Set("name", "new");

  PropertyBagPtr both = NewMultiPropertyBag({staged, instance});
  EXPECT_EQ(both->Get("name"), Json("new"));
  EXPECT_EQ(both->Get("size"), Json(3));
  EXPECT_FALSE(both->Get("missing").has_value());
  EXPECT_EQ(both->GetAll(), (PropertyMap{{"name", "new"}, {"size", 3}}));
  // The merged map keeps internal keys, so the instance's canary is visible here although GetAll
  // hides it.
  EXPECT_EQ(both->GetInnerMap()->at("name"), "new");
  EXPECT_TRUE(both->GetInnerMap()->contains(std::string(kEncryptionCheckKey)));

  both->Set("added", true);
  EXPECT_TRUE(staged_map->contains("added"));
  EXPECT_FALSE(instance_map->contains("added"));
  // The instance member has a cipher and a good canary, but neither is consulted, since staged
  // comes first.
  EXPECT_FALSE(both->SupportEncryption()) << "the primary member decides";
  EXPECT_FALSE(both->ValidateEncryption());

  // Encryption replaces only the primary member; the other members keep theirs.
  PropertyBagPtr encrypted = both->WithEncryption(Key("k"));
  EXPECT_TRUE(encrypted->SupportEncryption());
  // The secure text lands in the staged map, as the new cipher was given to that member alone.
  encrypted->SetSecure("token", "t");
  EXPECT_THAT(staged_map->at("token").get<std::string>(), StartsWith("secure@"));
  EXPECT_EQ(encrypted->Get("token"), Json("t"));
  EXPECT_FALSE(encrypted->ValidateEncryption()) << "the staged bag has no canary";
  // Stores a canary in the staged map, which is what makes the primary member validate.
  EXPECT_TRUE(both->WithNewEncryption(Key("k"))->ValidateEncryption());

  // Prefixes apply to every member.
  instance->WithPrefix("db.")->Set("host", "h1");
  staged->WithPrefix("db.")->Set("port", 1);
  // The view covers both maps: host is found in the instance's and port in the staged one, each
  // stored under "db.".
  PropertyBagPtr db = both->WithPrefix("db.");
  EXPECT_EQ(db->Get("host"), Json("h1"));
  EXPECT_EQ(db->Get("port"), Json(1));
  EXPECT_EQ(db->WithoutPrefix()->Get("db.port"), Json(1));

  // Clearing a staged view leaves the instance's properties alone.
  db->Clear();
  EXPECT_FALSE(staged_map->contains("db.port"));
  EXPECT_TRUE(instance_map->contains("db.host"));

  EXPECT_THROW(NewMultiPropertyBag({}), std::invalid_argument);
}

}  // namespace
}  // namespace zandrel::instance
