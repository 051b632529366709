/*
 * The tests build packages in temporary directories, as unpacked folders or tar archives, load
 * them and compare the parsed virtual systems, the entry bytes and the exact text of thrown
 * errors. Descriptor supplies the OVF text, ReadAll drains an entry and ErrorOf turns an exception
 * into a string that can be compared. Parsing rules that need no package go straight to
 * ParseEnvelope. Files are written before the call that reads them, and some tests change the
 * folder between two calls to show what an appliance keeps.
 */
#include "ova/ova.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "ova/testing.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::ova {
namespace {

using ::testing::HasSubstr;
using utils::testing::TempDir;

using testing::Pattern;
using testing::WriteTar;

// Ids go into the XML unescaped, so they must not hold quotes or markup. The disk1.vmdk reference
// is fixed text and does not depend on which files a test writes.
std::string Descriptor(const std::vector<std::string>& ids) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Envelope xmlns=\"http://schemas.dmtf.org/ovf/envelope/1\" "
      "xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\">\n"
      "  <References><File ovf:href=\"disk1.vmdk\" ovf:id=\"file1\"/></References>\n";
  for (const auto& id : ids) {
    out += "  <VirtualSystem ovf:id=\"" + id + "\"><Info>A machine</Info></VirtualSystem>\n";
  }
  return out + "</Envelope>\n";
}

// Reads an entry to its end in small steps.
std::string ReadAll(ApplianceEntry& entry) {
  std::string out;
  // Seven bytes is smaller than the contents read here, so the position must carry over between
  // calls: the 10 bytes of "disk bytes" need at least two reads.
  char buffer[7];
  // A result of 0 ends the loop. Appending exactly n bytes keeps zero bytes in the content and
  // leaves out what an earlier, longer read left in the buffer.
  for (size_t n; (n = entry.Read(buffer, sizeof(buffer))) > 0;) out.append(buffer, n);
  return out;
}

// An empty result means that nothing was thrown, so comparing with a message also fails when the
// expected error does not come. Exceptions not derived from std::exception pass through.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(OvaTest, FolderDescriptorIsFoundIgnoringCaseAndReadOnce) {
  TempDir dir;
  dir.Write("pkg/disk1.vmdk", "disk bytes");
  std::string ovf = dir.Write("pkg/APPLIANCE.OVF", Descriptor({"vm-a", "vm-b"}));
  AppliancePtr appliance = Load(dir / "pkg");
  const Envelope& envelope = appliance->GetEnvelop();
  ASSERT_EQ(envelope.virtual_systems.size(), 2u);
  EXPECT_EQ(envelope.virtual_systems[0].id, "vm-a");
  EXPECT_EQ(envelope.virtual_systems[1].id, "vm-b");

  // The descriptor is kept: a second call does not look at the folder again.
  std::filesystem::remove(ovf);
  EXPECT_EQ(appliance->GetEnvelop().virtual_systems.size(), 2u);

  auto disk = appliance->FindEntry([](std::string_view n) { return n == "disk1.vmdk"; });
  EXPECT_EQ(disk->Name(), "disk1.vmdk");
  EXPECT_EQ(disk->Size(), 10);
  EXPECT_EQ(ReadAll(*disk), "disk bytes");
  disk->Close();
  // Only the first Close succeeds; closing an entry again is reported as an error.
  EXPECT_EQ(ErrorOf([&] { disk->Close(); }), "invalid argument");
}

TEST(OvaTest, MissingDescriptorMessages) {
  TempDir dir;
  dir.Write("plain/disk1.vmdk", "x");
  dir.Write("nested/disk1.vmdk", "x");
  dir.Write("nested/inner.ovf/descriptor.ovf", Descriptor({"vm"}));  // a folder named *.ovf
  WriteTar(dir / "plain.ova", {{"disk1.vmdk", "x"}, {"manifest.mf", "y"}});
  struct Case {
    std::string path;
    std::string want;
  };
  // Whole messages are compared: the folder search puts "*.ovf: " in front, the tar search does
  // not.
  const std::vector<Case> cases = {
      {dir / "plain", "*.ovf: unable to find file in ova"},
      {dir / "nested", "*.ovf: unable to find file in ova"},
      {dir / "plain.ova", "unable to find file in ova"},
  };
  for (const auto& c : cases) {
    auto appliance = Load(c.path);
    EXPECT_EQ(ErrorOf([&] { appliance->GetEnvelop(); }), c.want) << c.path;
  }

  // A failed read keeps nothing: once the descriptor is there, the same appliance finds it.
  auto appliance = Load(dir / "plain");
  // This call has to fail before the file is added, otherwise the success below would say nothing
  // about a retry.
  EXPECT_NE(ErrorOf([&] { appliance->GetEnvelop(); }), "");
  dir.Write("plain/x.ovf", Descriptor({"late"}));
  // Using at(0) makes an empty list throw, which fails the test instead of reading past the end.
  EXPECT_EQ(appliance->GetEnvelop().virtual_systems.at(0).id, "late");
}

TEST(OvaTest, VirtualSystemsAreTheRootsDirectChildrenOnly) {
  const std::string collection =
      "<ovf:Envelope xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\">"
      "<ovf:VirtualSystemCollection ovf:id=\"c\"><ovf:VirtualSystem ovf:id=\"inner\"/>"
      "</ovf:VirtualSystemCollection></ovf:Envelope>";
  // The one VirtualSystem sits a level too deep, inside the collection. That gives an empty list,
  // not an error.
  EXPECT_TRUE(ParseEnvelope(collection).virtual_systems.empty());

  // Prefixes are ignored on the element and on the id attribute; other attributes are not ids.
  const std::string prefixed =
      "<e:Root xmlns:e=\"urn:x\" xmlns:o=\"urn:o\"><e:VirtualSystem o:name=\"n\" o:id=\"one\"/>"
      "<VirtualSystem id=\"two\"/><Other id=\"three\"/></e:Root>";
  auto systems = ParseEnvelope(prefixed).virtual_systems;
  // Of the root's three children, Other is skipped because of its element name although it has an
  // id. In the first system o:name comes before o:id and must not be taken for it.
  ASSERT_EQ(systems.size(), 2u);
  EXPECT_EQ(systems[0].id, "one");
  EXPECT_EQ(systems[1].id, "two");

  EXPECT_THAT(ErrorOf([] { ParseEnvelope("<Envelope><VirtualSystem></Envelope>"); }),
              HasSubstr("XML syntax error"));
  // Empty text counts as malformed XML, not as an envelope without systems.
  EXPECT_THAT(ErrorOf([] { ParseEnvelope(""); }), HasSubstr("XML syntax error"));
}

TEST(OvaTest, ExternalEntitiesAreNotExpanded) {
  TempDir dir;
  // The file really exists, so an expanded entity would show up as its content in the id.
  std::string secret = dir.Write("secret.txt", "top-secret-value");
  dir.Write("pkg/a.ovf",
            "<?xml version=\"1.0\"?>\n"
            "<!DOCTYPE Envelope [<!ENTITY xxe SYSTEM \"file://" +
                secret +
                "\"><!ENTITY inner \"expanded\">]>\n"
                "<Envelope xmlns:ovf=\"urn:ovf\"><VirtualSystem ovf:id=\"&xxe;&inner;&amp;\"/>"
                "</Envelope>");
  // Declared with plain auto, the list is a separate value and stays usable after the temporary
  // appliance pointer is gone at the end of the statement.
  auto systems = Load(dir / "pkg")->GetEnvelop().virtual_systems;
  ASSERT_EQ(systems.size(), 1u);
  // References to declared entities, external and internal alike, stay as literal text, while the
  // predefined &amp; still becomes "&".
  EXPECT_EQ(systems[0].id, "&xxe;&inner;&");
}

TEST(OvaTest, OversizedDescriptorIsRefused) {
  TempDir dir;
  std::string ovf = dir.Write("pkg/big.ovf", "");
  // Growing the empty file with truncate gives 16777217 zero bytes, one more than the limit,
  // without building such a string in memory.
  ASSERT_EQ(::truncate(ovf.c_str(), kMaxDescriptorSize + 1), 0);
  EXPECT_EQ(ErrorOf([&] { Load(dir / "pkg")->GetEnvelop(); }),
            "OVF descriptor 'big.ovf' is larger than the limit of 16777216 bytes");
}

TEST(OvaTest, TarEntriesAreIndependentStreams) {
  TempDir dir;
  // Different seeds make the contents differ from the first byte on (1 and 2), so mixed-up streams
  // would be noticed.
  const std::string a = Pattern(300000, 1), b = Pattern(200000, 2);
  WriteTar(dir / "app.ova", {{"descriptor.Ovf", Descriptor({"only"})},
                             {"disk1.vmdk", a},
                             {"disk2.vmdk", b},
                             {"disk1.vmdk", "a second member of the same name"}});
  AppliancePtr appliance = Load(dir / "app.ova");
  EXPECT_EQ(appliance->GetEnvelop().virtual_systems.at(0).id, "only");

  auto first = appliance->FindEntry([](std::string_view n) { return n == "disk1.vmdk"; });
  auto second = appliance->FindEntry([](std::string_view n) { return n == "disk2.vmdk"; });
  // The size also tells which disk1.vmdk was found: the later member of that name is far shorter.
  EXPECT_EQ(first->Size(), 300000);
  EXPECT_EQ(second->Size(), 200000);
  // The async policy starts a thread at once, so both entries of one appliance can be read at the
  // same time.
  auto read_a = std::async(std::launch::async, [&] { return ReadAll(*first); });
  auto read_b = std::async(std::launch::async, [&] { return ReadAll(*second); });
  // Waiting with get() also rethrows a read error from the thread, and both reads are over before
  // the entries are closed.
  EXPECT_EQ(read_a.get(), a);
  EXPECT_EQ(read_b.get(), b);
  first->Close();
  second->Close();

  // Names are passed to the test as stored, and the first passing member wins.
  std::vector<std::string> seen;
  // A test that accepts nothing makes the search visit every member before it fails, which records
  // the full order, duplicates included.
  EXPECT_EQ(ErrorOf([&] {
              appliance->FindEntry([&](std::string_view n) {
                seen.emplace_back(n);
                return false;
              });
            }),
            "unable to find file in ova");
  EXPECT_EQ(seen,
            (std::vector<std::string>{"descriptor.Ovf", "disk1.vmdk", "disk2.vmdk", "disk1.vmdk"}));
}

TEST(OvaTest, LoadChecksThePath) {
  TempDir dir;
  std::string file = dir.Write("file.ova", "not a tar archive at all, just text");
  std::string folder = dir.Mkdir("folder");
  EXPECT_EQ(ErrorOf([&] { Load(dir / "missing"); }),
            "stat " + (dir / "missing") + ": No such file or directory");
  // Both paths exist but are of the wrong kind, and the message is still "does not exist".
  EXPECT_EQ(ErrorOf([&] { LoadFile(folder); }), "OVA file '" + folder + "' does not exist");
  EXPECT_EQ(ErrorOf([&] { LoadDir(file); }), "OVA directory '" + file + "' does not exist");
  // A damaged archive ends the search with the reader's failure.
  EXPECT_THAT(ErrorOf([&] { Load(file)->GetEnvelop(); }), HasSubstr("tar " + file + ": "));
}

}  // namespace
}  // namespace zandrel::ova
