/*
 * Checks the simulator at two levels: filter matching and paging as plain calls on JSON values,
 * then the whole program as a child process over HTTPS. The last test prepares the child through
 * its control object, sends requests as a client would and reads the outcome back through the same
 * object. Its uploads build on one another, so their order matters.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "filter.hpp"
#include "router.hpp"
#include "tests/support/sim_launcher.hpp"

namespace zandrel::sim {
namespace {

TEST(FilterTest, Conditions) {
  Json object = {{"name", "alpha-1"},
                 {"serviceNamespace", "urn:tarvex:type:acme:backup:admin"},
                 {"count", 3},
                 {"entity", {{"owner", {{"name", "bob"}}}, {"ready", true}}}};
  struct Case {
    std::string filter;
    bool match;
  };
  // In a filter ';' means and, ',' means or, and ';' binds tighter:
  // name==beta;count==3,name==alpha-1;count==3 matches through its second half, where the other
  // grouping would demand name==beta and fail. A key the object lacks gives no match rather than
  // an error.
  const std::vector<Case> cases = {
      {"", true},
      {"name==alpha-1", true},
      {"name==alpha", false},
      {"name==alpha*", true},
      {"name==*-1", true},
      {"NAME==alpha-1", false},  // keys compare exactly
      {"(name==beta,count==3);name==alpha*", true},
      {"count==3", true},
      {"entity.owner.name==bob", true},
      {"entity.ready==true", true},
      {"entity.owner.name==bob;name==beta", false},
      {"name==beta,entity.owner.name==bob", true},
      {"name==beta;count==3,name==alpha-1;count==3", true},
      {"serviceNamespace==urn:tarvex:type:acme:backup,serviceNamespace==urn:tarvex:type:acme:"
       "backup:admin",
       true},
      {"missing==x", false},
      // Escaped separators and wildcards are part of the value.
      {"name==alpha\\,name==beta", false},
      {"name==alpha\\*", false},
      {"serviceNamespace==urn:tarvex:type:acme:backup\\;x,count==3", true},
  };
  const Json odd = {{"name", "a;b,c*"}};
  // The filter sees single backslashes, so even the star is literal here. The next filter ends in
  // an unescaped star, which matches the remaining ",c*".
  EXPECT_TRUE(MatchesFilter(odd, "name==a\\;b\\,c\\*"));
  EXPECT_TRUE(MatchesFilter(odd, "name==a\\;b*"));
  // Unescaped, the separators split the value into conditions of their own.
  EXPECT_THROW(MatchesFilter(odd, "name==a;b,c*"), HttpError);
  for (const auto& c : cases) EXPECT_EQ(MatchesFilter(object, c.filter), c.match) << c.filter;
  EXPECT_THROW(MatchesFilter(object, "name=alpha"), HttpError);
  // The whole text must parse: the last filter throws although its unclosed group follows a
  // complete condition.
  for (const char* malformed : {"(name==alpha-1", "name==alpha-1;", "==x", "name==a,(count==3"}) {
    EXPECT_THROW(MatchesFilter(object, malformed), HttpError) << malformed;
  }
  // With a key list, an unlisted key is an error instead of a mismatch, so a typo like nmae shows.
  // entity.* admits keys below entity, but not entity itself.
  const FilterKeys keys = {"name", "entity.*"};
  EXPECT_TRUE(MatchesFilter(object, "entity.owner.name==bob", &keys));
  EXPECT_THROW(MatchesFilter(object, "nmae==alpha-1", &keys), HttpError);
  EXPECT_THROW(MatchesFilter(object, "entity==x", &keys), HttpError);
  EXPECT_THROW(FilterList({}, "count==3", keys), HttpError);  // also when nothing is listed
}

TEST(PagingTest, PageRecords) {
  std::vector<Json> items;
  for (int i = 0; i < 5; ++i) items.push_back(i);
  // Pages count from 1: page 2 of size 2 starts at index (2 - 1) * 2 = 2, and 5 items fill 3
  // pages. Page 4, past the end, gives an empty list.
  Json p = CloudPage(items, PageRequest{2, 2});
  EXPECT_EQ(p["resultTotal"], 5);
  EXPECT_EQ(p["pageCount"], 3);
  EXPECT_EQ(p["values"], Json::array({2, 3}));
  Json last = LegacyPage(items, PageRequest{3, 2});
  EXPECT_EQ(last["total"], 5);
  EXPECT_EQ(last["reference"], Json::array({4}));
  EXPECT_EQ(CloudPage(items, PageRequest{4, 2})["values"], Json::array());
}

// The program: started as a child, steered through the control API, strict on transfers.
TEST(SimProgramTest, ServesAndChecksTransfers) {
  tests::support::SimProcess sim({"--user", "ops@System:pw"});
  auto& control = sim.Control();
  std::string token = control.NewAccessToken("ops");
  auto transfer = control.NewTransfer("f.bin", 10);

  httplib::SSLClient http("127.0.0.1", sim.Port());
  http.set_ca_cert_path(sim.CaFile().c_str());
  http.enable_server_certificate_verification(true);
  // The client already holds host and port, so the origin is cut off the link to leave the path.
  std::string path = transfer["url"].get<std::string>().substr(sim.Url().size());
  auto put = [&](const std::string& range, const std::string& body,
                 const std::string& accept = "application/*+json;version=38.1") {
    httplib::Headers h = {
        {"Authorization", "Bearer " + token}, {"Accept", accept}, {"Content-Range", range}};
    auto r = http.Put(path.c_str(), h, body, "application/*+xml;charset=utf-8");
    // No answer at all becomes -1, which differs from every status expected below.
    return r ? r->status : -1;
  };
  // A range's end is exclusive: 0 - 4 carries the four bytes 0123, and 4 - 10 the other six.
  // Refused chunks must leave the transfer as it was, or the good chunk at 0 would no longer be
  // the next one.
  EXPECT_EQ(put("bytes 4 - 10 / 10", "456789"), 416);  // not contiguous
  EXPECT_EQ(put("bytes 0 - 4 / 12", "0123"), 416);     // another size
  EXPECT_EQ(put("bytes 0 - 4 / 10", "012"), 416);      // shorter than its range
  EXPECT_EQ(put("bytes 0 - 4 / 10", "0123", "application/json"), 406);
  EXPECT_EQ(put("0-4/10", "0123"), 400);
  EXPECT_EQ(put("bytes 0 - 4 / 10", "0123"), 200);
  EXPECT_EQ(put("bytes 0 - 4 / 10", "0123"), 200);  // repeated: acknowledged
  EXPECT_EQ(put("bytes 4-9/10", "456789"), 416);    // an end one short of the chunk
  EXPECT_EQ(put("bytes 4-10/10", "456789"), 200);   // without blanks
  auto state = control.Transfer(transfer["id"]);
  EXPECT_TRUE(state["complete"].get<bool>());
  EXPECT_EQ(state["duplicates"], 1);
  // SHA-256 of "0123456789"
  EXPECT_EQ(state["sha256"], "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");

  // Without a valid token nothing gets through, with a JSON error document.
  auto r = http.Get("/cloudapi/1.0.0/cells", {{"Accept", "application/json;version=38.1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(Json::parse(r->body)["minorErrorCode"], "UNAUTHORIZED");
  auto journal = control.Journal(0, "/cloudapi/.*");
  // The uploads went to /transfer/ paths, so the pattern leaves one entry, the refused GET.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["status"], 401);
  EXPECT_EQ(control.State()["users"][0]["name"], "ops");
}

}  // namespace
}  // namespace zandrel::sim
