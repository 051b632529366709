/*
 * Checks the error texts of failed lookups and that the libcurl forwarders pass arguments and
 * results through intact. The first test compares the library's own error with the ones that Find
 * hands back and Require throws. The second takes one easy handle through a partial read, a
 * transfer without body, a failed read and a multi transfer, while Append gathers the bytes in a
 * string. These steps share the handle's options, so their order matters.
 */
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "errors/errors.hpp"
#include "platform/lazy/lazy_libraries.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The function type is arbitrary, as Require only resolves the address and nothing calls it. A
// symbol that is found gives "no error".
std::string ErrorOf(const LazyLibrary& library, const char* symbol) {
  try {
    Require<void (*)()>(library, symbol);
  } catch (const errors::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(LazyLibraryTest, AMissingLibraryOrSymbolIsAClearError) {
  LazyLibrary missing("libnothing", "libzandrel-nothing.so.0");
  EXPECT_FALSE(missing.Loaded());
  EXPECT_THAT(missing.Error(),
              StartsWith("unable to load libnothing: libzandrel-nothing.so.0: cannot open"));
  EXPECT_EQ(ErrorOf(missing, "anything"), missing.Error());
  std::string error;
  EXPECT_EQ(missing.Find("anything", &error), nullptr);
  EXPECT_EQ(error, missing.Error());

  for (const LazyLibrary* library : {&Libcurl(), &Libarchive(), &Libdw()}) {
    ASSERT_TRUE(library->Loaded()) << library->Error();
    EXPECT_EQ(library->Error(), "");
  }
  // The library is open here, so it is the symbol lookup that fails, with the same prefix.
  EXPECT_THAT(ErrorOf(Libcurl(), "curl_no_such_function"),
              AllOf(StartsWith("unable to load libcurl: "), HasSubstr("curl_no_such_function")));
  EXPECT_NE(Libcurl().Find("curl_easy_init"), nullptr);
}

// libcurl takes a smaller return value than the bytes it handed over as a write error and ends the
// transfer.
size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Each range of option numbers passes its value with another type: a value read with the wrong
// one would be garbage. A local file keeps the transfers off the network.
TEST(LazyLibraryTest, CurlForwardsEveryKindOfOption) {
  utils::testing::TempDir dir;
  std::string url = "file://" + dir.Write("data.txt", "0123456789");
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);

  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  std::string body;
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), CURLE_OK);       // string
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Append), CURLE_OK);  // function
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body), CURLE_OK);       // object
  // Starting at offset 3 skips "012", so 10 - 3 = 7 bytes arrive.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, curl_off_t{3}), CURLE_OK);  // off_t
  EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
  EXPECT_EQ(body, "3456789");
  curl_off_t size = 0;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, 7);

  // Reset drops the options but keeps the handle; without it the offset 3 would carry over to the
  // transfers below.
  curl_easy_reset(easy);
  body.clear();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L), CURLE_OK);  // long
  EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
  EXPECT_EQ(body, "");
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, 10);

  std::string missing = "file://" + dir / "missing.txt";
  curl_easy_setopt(easy, CURLOPT_URL, missing.c_str());
  CURLcode code = curl_easy_perform(easy);
  EXPECT_EQ(code, CURLE_FILE_COULDNT_READ_FILE);
  EXPECT_STREQ(curl_easy_strerror(code), "Couldn't read a file:// file");

  // The whole file through a multi handle.
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // The failed read delivered nothing, so body is still empty and needs no clearing here.
  curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(curl_multi_add_handle(multi, easy), CURLM_OK);
  int running = 1;
  // running starts at 1 to enter the loop; 1000 rounds that each poll for at most 10 ms limit the
  // waiting to about 10 seconds.
  for (int round = 0; running > 0 && round < 1000; ++round) {
    ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
    if (running > 0) {
      ASSERT_EQ(curl_multi_poll(multi, nullptr, 0, 10, nullptr), CURLM_OK);
    }
  }
  int left = 0;
  // The message belongs to the multi handle and does not outlive the removal below, so it is
  // checked first.
  CURLMsg* msg = curl_multi_info_read(multi, &left);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->msg, CURLMSG_DONE);
  EXPECT_EQ(msg->data.result, CURLE_OK);
  EXPECT_EQ(body, "0123456789");
  EXPECT_EQ(curl_multi_remove_handle(multi, easy), CURLM_OK);
  EXPECT_STREQ(curl_multi_strerror(CURLM_BAD_HANDLE), "Invalid multi handle");
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
  curl_easy_cleanup(easy);

  // Appending to null starts a new list.
  curl_slist* list = curl_slist_append(nullptr, "A: 1");
  list = curl_slist_append(list, "B: 2");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->next->data, "B: 2");
  curl_slist_free_all(list);
}

}  // namespace
}  // namespace zandrel::platform
