/*
 * Checks the connection flags from configuration defaults through parsing to validation messages,
 * and the format of the operation id. No server is involved. The fixture points the process-wide
 * registry at a map standing in for the environment, so a test sets variables by filling env_
 * before it binds the flags.
 */
#include "cmd/osn_client_options.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/registry.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd {
namespace {

class OsnClientOptionsTest : public ::testing::Test {
 protected:
  // The prefix and replacer make the key "auth-token" look up ZANDREL_AUTH_TOKEN. The reset comes
  // first so that settings left by another test don't leak in.
  void SetUp() override {
    config::Default().Reset();
    config::Default().SetEnvPrefix("ZANDREL");
    config::Default().SetEnvKeyReplacer({{"-", "_"}});
    config::Default().AutomaticEnv();
    // The lookup captures the fixture and reads env_ at call time, so entries added after SetUp
    // are seen. It must not be used once the fixture is gone, and TearDown resets the registry
    // while env_ still exists.
    config::Default().SetEnvLookup([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override { config::Default().Reset(); }
  std::map<std::string, std::string> env_;
};

// Each row lists its complete expected messages, so an extra message or a different order fails
// too.
TEST_F(OsnClientOptionsTest, ValidationMessagesInOrder) {
  struct Case {
    std::string name;
    OsnClientOptions o;
    std::vector<std::string> messages;
  };
  auto make = [](std::string host, int port, std::string user, std::string password,
                 std::string token, std::string file = "") {
    OsnClientOptions o;
    o.host = std::move(host);
    o.port = port;
    o.username = std::move(user);
    o.password = std::move(password);
    o.auth_token = std::move(token);
    o.certificate_file = std::move(file);
    return o;
  };
  // A folder that surely exists, used to show that existence alone is not enough for a certificate
  // file.
  std::string folder = std::filesystem::temp_directory_path().string();
  const std::vector<Case> cases = {
      {"nothing given",
       make("", 443, "", "", ""),
       {"Flag host is required.", "Ostrane API token or username and password is required."}},
      {"every check fails",
       make("", 0, "", "", "", "/no/such.pem"),
       {"Flag host is required.", "Flag port must be between 1 and 65535.",
        "Ostrane API token or username and password is required.",
        "Ostrane certificate file '/no/such.pem' does not exist."}},
      {"password only", make("h", 443, "", "p", ""), {"Flag username is required."}},
      {"user and token", make("h", 443, "u", "", "t"), {"Flag password is required."}},
      {"port too high", make("h", 65536, "u", "p", ""), {"Flag port must be between 1 and 65535."}},
      {"folder as certificate file",
       make("h", 1, "u", "p", "", folder),
       {"Ostrane certificate file '" + folder + "' does not exist."}},
      {"credentials", make("h", 65535, "u", "p", ""), {}},
      {"token", make("h", 443, "", "", "t"), {}},
      {"token and credentials", make("h", 443, "u", "p", "t"), {}},
  };
  // The rows test the port at both sides of its limits: 1 and 65535 pass, 0 and 65536 fail.
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, as the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.o.ValidateOsnFlags().Messages(), c.messages);
  }
}

TEST_F(OsnClientOptionsTest, DefaultsComeFromTheConfiguration) {
  struct Case {
    std::optional<std::string> port_env;
    int port;
  };
  // The row without a variable must stay first: env_ is not cleared between rounds, so a port set
  // by one row would still be there for it.
  for (const auto& c :
       std::vector<Case>{{std::nullopt, 443}, {"0", 443}, {"8443", 8443}, {"x", 443}}) {
    if (c.port_env) env_["ZANDREL_PORT"] = *c.port_env;
    env_["ZANDREL_HOST"] = "env-host";
    // This value comes from the registry itself, as the map has no variable for the token, while
    // the host comes from the environment.
    config::Set("auth-token", "doc-token");
    // A new command and options object per round, since defaults are read when the flags are
    // bound.
    Command command("leaf");
    OsnClientOptions o;
    o.BindOsnFlags(command.Flags());
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.host, "env-host");
    EXPECT_EQ(o.auth_token, "doc-token");
    // The host and a token alone are enough to pass validation.
    EXPECT_TRUE(o.ValidateOsnFlags().IsEmpty());
  }
  // A configured port beyond any int is refused, never cut down to another port (4294967739
  // would otherwise read as 443).
  env_["ZANDREL_PORT"] = "4294967739";
  Command command("leaf");
  OsnClientOptions o;
  o.BindOsnFlags(command.Flags());
  // Host and token are still set from the loop, so the port is the only complaint.
  EXPECT_EQ(o.ValidateOsnFlags().Messages(),
            (std::vector<std::string>{"Flag port must be between 1 and 65535."}));
}

TEST_F(OsnClientOptionsTest, HelpNeverShowsPasswordOrToken) {
  env_["ZANDREL_PASSWORD"] = "pa55word";
  env_["ZANDREL_AUTH_TOKEN"] = "t0ken";
  env_["ZANDREL_USERNAME"] = "admin";
  env_["ZANDREL_HOST"] = "osn.example";
  Command command("leaf");
  OsnClientOptions o;
  o.BindOsnFlags(command.Flags());
  std::string help = command.Help();
  // The values are searched for in the whole help text, so a leak anywhere in it would be found,
  // not just beside the flag.
  EXPECT_THAT(help, ::testing::Not(::testing::HasSubstr("pa55word")));
  EXPECT_THAT(help, ::testing::Not(::testing::HasSubstr("t0ken")));
  // The username's default is shown, which proves that configured defaults reach the help and that
  // hiding applies to the two secrets only.
  EXPECT_THAT(help,
              ::testing::HasSubstr("Ostrane username (exclusive with token) (default \"admin\")"));
  EXPECT_THAT(help, ::testing::HasSubstr("Ostrane port (default 443)"));
  // Registration order.
  std::vector<std::string> names;
  for (const auto& f : command.Flags().Flags()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "port", "username", "password", "auth-token",
                                             "api-version", "certificate", "certificate-file"}));
  // An empty run function gives the command something to execute, so parsing can be tested alone.
  command.SetRun([](Command&, const Args&) {});
  // Covers both ways of giving a value, as a separate argument and after an equals sign.
  command.Execute({"--port", "0", "--password=x"});
  // A 0 given on the command line stays 0 and is refused; only a configured 0 is replaced by 443.
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.ValidateOsnFlags().Messages(),
            (std::vector<std::string>{"Flag port must be between 1 and 65535."}));
}

// The first case needs no cleaning; in the second the vendor loses its dot but keeps the blank,
// and the name loses both the underscore and the exclamation mark.
TEST_F(OsnClientOptionsTest, OperationIdCleansVendorAndName) {
  solution::Manifest m;
  m.vendor = "acme";
  m.name = "backup";
  m.version = "1.2.0";
  EXPECT_EQ(BuildOperationId("bootstrap", m), "zandrel-bootstrap-acme-backup-1-2-0");
  m.vendor = "Acme Inc.";
  m.name = "back_up!";
  // Dashes in the operation name survive, as only the vendor and name are cleaned.
  EXPECT_EQ(BuildOperationId("create-instance-x", m),
            "zandrel-create-instance-x-Acme Inc-backup-1-2-0");
}

}  // namespace
}  // namespace zandrel::cmd
