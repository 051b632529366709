#include "logging/rotating_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zandrel::logging {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zandrel-rotate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // 2024-03-05 06:07:08.009 UTC
  std::shared_ptr<utils::FakeClock> clock_ = std::make_shared<utils::FakeClock>(
      true, utils::TimePoint(std::chrono::milliseconds(1709618828009)));
  utils::ScopedClock scoped_{clock_};
  fs::path dir_;
};

TEST_F(RotatingFileTest, BackupNames) {
  auto t = utils::TimePoint(std::chrono::milliseconds(1709618828009));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/log/zandrel.log", "/var/log/zandrel-2024-03-05T06-07-08.009.log"},
      {"run.debug.json", "run.debug-2024-03-05T06-07-08.009.json"},
      {"logs/plain", "logs/plain-2024-03-05T06-07-08.009"},
      {"dir.d/plain", "dir.d/plain-2024-03-05T06-07-08.009"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(RotatingFileWriter::BackupName(path, t), want);
  }
}

TEST_F(RotatingFileTest, OpensOnFirstRecordAndAppends) {
  auto path = dir_ / "sub" / "app.log";
  {
    RotatingFileWriter writer(path.string());
    EXPECT_FALSE(fs::exists(path));  // nothing is created before the first record
    writer.Write("one\n");
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RotatingFileWriter again(path.string());
  again.Write("two\n");
  EXPECT_EQ(Read(path), "one\ntwo\n");
}

TEST_F(RotatingFileTest, RotatesAtTheLimitAndKeepsEveryFile) {
  auto path = dir_ / "app.log";
  {
    std::ofstream existing(path);
    existing << "0123456789";  // an earlier run's records
  }
  RotatingFileWriter writer(path.string(), 20);
  writer.Write("abcdefghij");  // exactly at the limit: no rotation yet
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"app.log"});
  writer.Write("k\n");  // would pass the limit
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"app-2024-03-05T06-07-08.009.log", "app.log"}));
  EXPECT_EQ(Read(dir_ / "app-2024-03-05T06-07-08.009.log"), "0123456789abcdefghij");
  EXPECT_EQ(Read(path), "k\n");

  // A second rotation within the same millisecond must not replace the first copy.
  writer.Write(std::string(18, 'x'));
  writer.Write("y");
  // A record larger than the limit still gets written, into a file of its own.
  clock_->Advance(std::chrono::seconds(1));
  writer.Write(std::string(25, 'z'));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"app-2024-03-05T06-07-08.009-1.log",
                                                   "app-2024-03-05T06-07-08.009.log",
                                                   "app-2024-03-05T06-07-09.009.log", "app.log"}));
  EXPECT_EQ(Read(dir_ / "app-2024-03-05T06-07-08.009-1.log"), "k\n" + std::string(18, 'x'));
  EXPECT_EQ(Read(dir_ / "app-2024-03-05T06-07-09.009.log"), "y");
  EXPECT_EQ(Read(path), std::string(25, 'z'));
}

TEST_F(RotatingFileTest, FailuresAreThrown) {
  RotatingFileWriter writer(dir_.string());  // a folder cannot be opened for writing
  try {
    writer.Write("x");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "open " + dir_.string() + ": Is a directory");
  }
}

TEST_F(RotatingFileTest, DevicesAreNeverRotated) {
  RotatingFileWriter writer("/dev/null", 4);
  writer.Write("12345678");
  writer.Write("12345678");
  EXPECT_TRUE(fs::exists("/dev/null"));
}

}  // namespace
}  // namespace zandrel::logging
