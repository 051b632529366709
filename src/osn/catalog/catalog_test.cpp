/*
 * Drives the catalog's uploads, task cancelling and item deletion against a simulated server and
 * checks both sides: what the call answers or throws, and what the server recorded as requests and
 * transfers. The tests build a package or media file, may plant a fault or a behaviour tied to an
 * item name in the simulator, and then run the upload. The request journal is shared by all steps
 * of a test, so it is cleared just before a step whose requests are counted from zero. Waits that
 * must run out use a fake clock, so these tests do not sleep through the real time.
 */
#include "osn/catalog/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "osn/catalog/landing_test_fixture.hpp"
#include "osn/ivra/ivra.hpp"
#include "osn/ivra/template_upload.hpp"
#include "osn/media/media.hpp"
#include "ova/testing.hpp"
#include "utils/background.hpp"

namespace zandrel::osn::catalog {
namespace {

using osn::testing::ErrorOf;
using ova::testing::Descriptor;
using ova::testing::Pattern;
using ova::testing::WriteTar;
using ::testing::HasSubstr;

// Adds package building, template uploads and a controlled clock to the landing-zone fixture,
// whose client, catalog, organization and directory all helpers use.
class CatalogTest : public osn::testing::LandingTest {
 protected:
  // An OVA tar with the descriptor under `descriptor_name` and the given content members.
  std::string Package(const std::string& name, const std::string& descriptor_name,
                      const std::vector<ova::testing::Member>& content,
                      const std::vector<std::string>& referenced = {}) {
    // The descriptor lists each content member with its true size. Names in `referenced` are
    // listed too, with size 10, but get no tar member: this is how a test makes a package that
    // lacks a file its descriptor promises.
    std::vector<ova::testing::DescriptorFile> files;
    for (const auto& m : content) files.push_back({m.name, m.content.size()});
    for (const auto& r : referenced) files.push_back({r, 10});
    // The descriptor becomes the first tar member and the content follows in the given order: one
    // disk gives x.ovf, then disk1.vmdk.
    std::vector<ova::testing::Member> members = {
        {descriptor_name, Descriptor(files, {"vm-1"}, {"VM Network"})}};
    for (const auto& m : content) members.push_back(m);
    std::string path = dir_ / name;
    WriteTar(path, members);
    return path;
  }

  // Loads the package on every call, so two uploads of one path each work on an Appliance of their
  // own.
  CatalogItem UploadTemplate(const std::string& path, const std::string& name, int mode) {
    auto appliance = ova::Load(path);
    return UploadIvraTemplateFile(*client_, catalog_id_, org_id_, name, "a template", *appliance,
                                  mode);
  }

  // Runs `fn` with a clock that moves only while somebody waits on it, once the upload beside
  // the descriptor wait has ended on this side (its worker is gone, not merely its request
  // answered): the wait cannot time out before the upload's result is in, however slowly the
  // upload's worker runs.
  std::string ErrorAfterFirstTransfer(const std::function<void()>& fn) {
    // Shared with the worker threads through ScopedClock, and kept here as well because this
    // thread must ask who sleeps and move the time itself.
    auto manual = std::make_shared<utils::FakeClock>(false);
    utils::ScopedClock scoped(manual);
    // Workers of earlier work have ended, so the count below sees only this upload's.
    while (utils::LiveTasks() > 1) std::this_thread::yield();
    // Declared after the scoped clock and therefore destroyed before it: the future of std::async
    // blocks in its destructor until `fn` has ended, so the call cannot outlive the clock it waits
    // on.
    auto done = std::async(std::launch::async, [&] { return ErrorOf(fn); });
    // A recorded PUT alone comes too early, since the server notes the request before the worker
    // on this side has dealt with the answer. A task count above 2 means that worker is still
    // there.
    auto upload_ended = [&] {
      // This thread and one worker, the descriptor wait, which sleeps on the clock.
      return Count("PUT", "/transfer/.*") > 0 && utils::LiveTasks() <= 2 && manual->Sleepers() >= 1;
    };
    // The check of `done` is needed for a call that fails before any PUT; without it the loop
    // would spin forever.
    while (!upload_ended() &&
           done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // The time is not advanced here: that could end the descriptor wait before the transfer's
      // result is in, and the error text would then lose its cause.
      if (manual->AwaitSleepers(1, std::chrono::milliseconds(20))) std::this_thread::yield();
    }
    // Now the time may run: 3 seconds a round, and only while somebody sleeps on the clock. The
    // limit of 20 real milliseconds lets the loop look at `done` again when nobody sleeps any
    // more.
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (manual->AwaitSleepers(1, std::chrono::milliseconds(20))) {
        manual->Advance(std::chrono::seconds(3));
      }
    }
    return done.get();
  }
};

// Follows one upload through descriptor, content and final state, with the letter case of names
// and a repeated transfer as the hard parts.
TEST_F(CatalogTest, TemplateUploadRunsItsThreePhases) {
  const std::string disk1 = Pattern(300 * 1024, 1), disk2 = Pattern(100 * 1024, 2);
  // The server names the second disk in other letter case than the package does; the package's
  // descriptor has another name than the server's.
  const std::string ovf = Descriptor({{"disk1.vmdk", disk1.size()}, {"DISK2.vmdk", disk2.size()}},
                                     {"vm-1"}, {"VM Network"});
  std::string path = dir_ / "app.ova";
  // Written without Package, which would give the tar member and the descriptor's entry the same
  // spelling.
  WriteTar(path, {{"Appliance.OVF", ovf}, {"disk1.vmdk", disk1}, {"disk2.VMDK", disk2}});
  // One content chunk is refused once and sent again, read anew from the package.
  Control().AddFault(
      {{"method", "PUT"}, {"path", "/transfer/[^/]+/disk1\\.vmdk"}, {"status", 503}});

  CatalogItem item = UploadTemplate(path, "app-template", kUploadModeReuse);
  EXPECT_EQ(item.name, "app-template");
  EXPECT_THAT(item.entity.id, ::testing::StartsWith(kIvraTemplateUrnPrefix));
  auto t = ivra::GetTemplate(*client_, item.entity.id);
  // 8 is the status the upload itself insists on; the "not-ready" case below shows the error for
  // another one.
  EXPECT_EQ(t.status, 8);
  ASSERT_EQ(t.children.vm.size(), 1u);
  EXPECT_EQ(t.children.vm[0].name, "vm-1");
  ASSERT_NE(t.section.GetNetworkConfigSection(), nullptr);

  // The keys are the names the server uses: Appliance.OVF arrives as descriptor.ovf and disk2.VMDK
  // as DISK2.vmdk. The hashes are taken from the bytes put into the tar, so a wrong member or a
  // short read would show.
  std::map<std::string, std::string> want_sha = {{"descriptor.ovf", Sha256(ovf)},
                                                 {"disk1.vmdk", Sha256(disk1)},
                                                 {"DISK2.vmdk", Sha256(disk2)}};
  std::map<std::string, int64_t> sizes;
  for (const auto& [name, sha] : want_sha) {
    auto transfers = TransfersOf(name);
    ASSERT_FALSE(transfers.empty()) << name;
    // The last transfer is the one that counts, because a file can be sent more than once, as
    // disk1.vmdk is here.
    EXPECT_EQ(transfers.back()["sha256"], sha) << name;
    EXPECT_TRUE(transfers.back()["complete"].get<bool>());
    sizes[name] = transfers.back()["size"];
  }

  // Every chunk names its range and the tenant; the descriptor goes first.
  auto puts = Requests("PUT", "/transfer/.*");
  // Four requests for three files: the descriptor, disk1.vmdk refused with 503, disk1.vmdk again,
  // and DISK2.vmdk.
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_THAT(puts[0]["path"].get<std::string>(), ::testing::EndsWith("/descriptor.ovf"));
  // The organization id ends in its UUID of 36 characters, and the header carries only that part.
  std::string tenant = org_id_.substr(org_id_.size() - 36);
  for (const auto& put : puts) {
    std::string path_text = put["path"];
    std::string file = path_text.substr(path_text.rfind('/') + 1);
    int64_t size = sizes.at(file);
    // The end of the range is the size itself, not the last byte's index: disk1.vmdk has 300 *
    // 1024 bytes and gives "bytes 0 - 307200 / 307200". The refused request must carry the same
    // range and the full body too.
    EXPECT_EQ(put["headers"]["content-range"], fmt::format("bytes 0 - {} / {}", size, size));
    EXPECT_EQ(put["headers"]["x-quorix-tarvex-tenant-context"], tenant);
    EXPECT_EQ(put["body_size"], size);
  }
  EXPECT_EQ(ItemNames(), std::vector<std::string>{"app-template"});
}

// Without content files the template is ready once its descriptor is in: one PUT is sent and no
// task is ever read.
TEST_F(CatalogTest, TemplateReadyAtOnceNeedsNoContent) {
  std::string path = Package("plain.ova", "plain.ovf", {});
  CatalogItem item = UploadTemplate(path, "plain", kUploadModeReuse);
  EXPECT_EQ(ivra::GetTemplate(*client_, item.entity.id).status, 8);
  EXPECT_EQ(Count("PUT", "/transfer/.*"), 1u);
  EXPECT_EQ(Count("GET", "/api/task/.*"), 0u);
}

// Each case uses its own item name, so that the reuse mode finds no item left by an earlier case
// and the planted behaviour touches that case alone.
TEST_F(CatalogTest, TemplateUploadFailures) {
  struct Case {
    std::string name;
    nlohmann::ordered_json behaviour;  // null: none
    std::vector<std::string> missing;  // referenced files the package lacks
    std::string want;
    size_t puts;
  };
  // The last number tells how far the upload came. A missing member gives 1: the descriptor went
  // out, but disk1.vmdk was not sent although the package has it. The other two give 2, descriptor
  // and disk, because they fail only after the content has arrived.
  const std::vector<Case> cases = {
      {"missing-member", nullptr, {"disk9.vmdk"}, "unable to find file in ova", 1},
      {"failing-import",
       {{"import_error", "disk is corrupt"}},
       {},
       "failed to upload OVA file(s)",
       2},
      {"not-ready",
       {{"final_status", 0}},
       {},
       "Ivra template is not in valid state. Expecting status to be 8 but was 0",
       2},
  };
  for (const auto& c : cases) {
    if (!c.behaviour.is_null()) {
      // A copy, as the case is const and the name by which the simulator finds the behaviour has
      // to be added.
      auto b = c.behaviour;
      b["name"] = c.name;
      Control().Post("/__sim/catalog/behaviours", b);
    }
    std::string path =
        Package(c.name + ".ova", "x.ovf", {{"disk1.vmdk", Pattern(4096, 3)}}, c.missing);
    // Drops the transfers of the case before, which would otherwise be counted into this one.
    Control().ClearJournal();
    EXPECT_EQ(ErrorOf([&] { UploadTemplate(path, c.name, kUploadModeReuse); }), c.want) << c.name;
    EXPECT_EQ(Count("PUT", "/transfer/.*"), c.puts) << c.name;
  }
}

// The transfer of the descriptor succeeds but the server never gets on with it, so the wait has no
// cause to report and the text ends without an "Error:" part.
TEST_F(CatalogTest, DescriptorNeverReadTimesOutWithoutCause) {
  Control().Post("/__sim/catalog/behaviours", {{"name", "stalled"}, {"descriptor_stall", true}});
  std::string path = Package("stalled.ova", "x.ovf", {{"disk1.vmdk", "abc"}});
  EXPECT_EQ(ErrorAfterFirstTransfer([&] { UploadTemplate(path, "stalled", kUploadModeReuse); }),
            "failed to upload OVF file");
  // At least two reads show that the template was asked for again before the call gave up.
  EXPECT_GE(Count("GET", "/api/IvraTemplate/.*"), 2u);
}

// The counterpart of the test above: the refused transfer's own error is joined to the text. That
// needs its result to be in when the wait ends, which ErrorAfterFirstTransfer sees to.
TEST_F(CatalogTest, DescriptorTransferFailureIsCarried) {
  Control().AddFault({{"method", "PUT"}, {"path", "/transfer/.*"}, {"status", 400}});
  std::string path = Package("refused.ova", "x.ovf", {{"disk1.vmdk", "abc"}});
  EXPECT_EQ(ErrorAfterFirstTransfer([&] { UploadTemplate(path, "refused", kUploadModeReuse); }),
            "failed to upload OVF file. Error: write to transfer endpoint returned response with "
            "status code 400");
}

// The steps build on each other: each mode meets the items that the earlier ones left in the
// catalog, so their order cannot be changed freely.
TEST_F(CatalogTest, TemplateModes) {
  std::string path = Package("app.ova", "x.ovf", {{"disk1.vmdk", Pattern(2048, 4)}});
  CatalogItem first = UploadTemplate(path, "app", kUploadModeReuse);

  // Reuse: a ready item is answered as it is.
  Control().ClearJournal();
  EXPECT_EQ(UploadTemplate(path, "app", kUploadModeReuse).id, first.id);
  // A new item starts with a POST to action/upload, so a count of zero proves that none was
  // created and dropped again, which the equal ids alone would not.
  EXPECT_EQ(Count("POST", ".*/action/upload"), 0u);

  // Names differ in letter case: another item.
  CatalogItem other_case = UploadTemplate(path, "App", kUploadModeReuse);
  EXPECT_NE(other_case.id, first.id);

  // Add: a second item of the same name; replace then removes only the first of them.
  CatalogItem second = UploadTemplate(path, "app", kUploadModeAdd);
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"app", "App", "app"}));
  CatalogItem replaced = UploadTemplate(path, "app", kUploadModeReplace);
  auto catalog = Get(*client_, catalog_id_, org_id_);
  // Names cannot tell the two "app" items apart, so ids are compared. The list was first,
  // other_case, second; replacing takes out first and puts the new item at the end.
  std::vector<std::string> ids;
  for (const auto& ref : catalog.catalog_items.catalog_item) ids.push_back(ref.id);
  EXPECT_EQ(ids, (std::vector<std::string>{other_case.id, second.id, replaced.id}));
}

TEST_F(CatalogTest, ReuseReplacesATemplateWhoseImportFailed) {
  Control().Post("/__sim/catalog/behaviours", {{"name", "app"}, {"import_error", "bad disk"}});
  std::string path = Package("app.ova", "x.ovf", {{"disk1.vmdk", Pattern(2048, 5)}});
  EXPECT_EQ(ErrorOf([&] { UploadTemplate(path, "app", kUploadModeReuse); }),
            "failed to upload OVA file(s)");
  // The failed upload leaves its item in the catalog, where it is the only one. This leftover is
  // what the next upload meets under the same name.
  std::string failed_id = Get(*client_, catalog_id_, org_id_).catalog_items.catalog_item.at(0).id;

  // Without this the second upload would fail as well, because the behaviour goes by the name
  // "app".
  Control().Delete("/__sim/catalog/behaviours");
  CatalogItem fresh = UploadTemplate(path, "app", kUploadModeReuse);
  EXPECT_NE(fresh.id, failed_id);
  // Exactly one item: the failed one was deleted and not merely joined by a new one.
  EXPECT_EQ(ItemNames(), std::vector<std::string>{"app"});
  EXPECT_EQ(ivra::GetTemplate(*client_, fresh.entity.id).status, 8);
}

TEST_F(CatalogTest, CancellingTemplateTasks) {
  // The content transfer is refused, so the template's import task keeps running.
  Control().AddFault(
      {{"method", "PUT"}, {"path", "/transfer/[^/]+/disk1\\.vmdk"}, {"status", 400}});
  std::string path = Package("app.ova", "x.ovf", {{"disk1.vmdk", Pattern(2048, 6)}});
  EXPECT_EQ(ErrorOf([&] { UploadTemplate(path, "app", kUploadModeReuse); }),
            "failed to upload OVA file(s)");
  std::string item_id = Get(*client_, catalog_id_, org_id_).catalog_items.catalog_item.at(0).id;
  // Shows why cancelling must come before deleting: while the import runs, the server refuses the
  // delete.
  EXPECT_THAT(ErrorOf([&] { DeleteCatalogItem(*client_, item_id, org_id_); }), HasSubstr("busy"));

  // A media cancel passes a template item over after reading it.
  Control().ClearJournal();
  CancelMediaTasks(*client_, item_id, org_id_);
  auto requests = Requests("", ".*");
  // The single request is the read of the item, whose entity tells that it is no media. No task is
  // looked up or cancelled.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0]["path"].get<std::string>(), HasSubstr("/api/catalogItem/"));

  // After this the very same delete that was refused as busy goes through.
  CancelIvraTemplateTasks(*client_, item_id, org_id_);
  EXPECT_EQ(Count("POST", "/api/task/.*/action/cancel"), 1u);
  DeleteCatalogItem(*client_, item_id, org_id_);
  EXPECT_TRUE(ItemNames().empty());

  // Nothing running: nothing to cancel.
  CatalogItem ready = UploadTemplate(Package("ok.ova", "x.ovf", {}), "ok", kUploadModeReuse);
  Control().ClearJournal();
  // Takes the template's entity id, not the item's id, so no item has to be read first. The one
  // request counted below is therefore all it needs to see that nothing runs.
  ivra::CancelTemplateTasks(*client_, ready.entity.id);
  EXPECT_EQ(Count("", ".*"), 1u);
}

// --- Media ---

TEST_F(CatalogTest, MediaUpload) {
  const std::string content = Pattern(200 * 1024, 7);
  // The upper-case extension is deliberate: the image type must still come out as "iso".
  std::string path = dir_.Write("addon.ISO", content);
  // Replace mode with no item of that name in the catalog is a plain upload.
  CatalogItem item =
      UploadMediaFile(*client_, catalog_id_, org_id_, "addon", path, kUploadModeReplace);
  EXPECT_THAT(item.entity.id, ::testing::StartsWith("urn:tarvex:media:"));
  auto media = media::GetMedia(*client_, item.entity.id, org_id_);
  EXPECT_EQ(media.image_type, "iso");
  EXPECT_EQ(media.size, static_cast<int64_t>(content.size()));

  auto create = Requests("POST", ".*/action/upload");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0]["headers"]["content-type"],
            "application/vnd.quorix.tarvex.media+json;charset=UTF-8");
  // Both sides are parsed before comparing, so member order and spacing do not matter. The size is
  // that of the local file, 204800, known before any byte is sent.
  EXPECT_EQ(nlohmann::json::parse(create[0]["body"].get<std::string>()),
            nlohmann::json::parse(
                fmt::format(R"({{"name":"addon","size":{},"imageType":"iso"}})", content.size())));
  auto puts = Requests("PUT", "/transfer/.*");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["headers"]["content-range"],
            fmt::format("bytes 0 - {} / {}", content.size(), content.size()));
  // The transfer goes under the item's name "addon", not under the local file name "addon.ISO".
  EXPECT_EQ(TransfersOf("addon").back()["sha256"], Sha256(content));
}

TEST_F(CatalogTest, MediaModes) {
  std::string path = dir_.Write("addon.iso", Pattern(4096, 8));
  // A same-named item whose upload never finished.
  CatalogItem unfinished = CreateMedia(*client_, catalog_id_, org_id_, "addon", "iso", 4096);

  Control().ClearJournal();
  // Unlike a template, a same-named media item is answered without regard to how its upload went:
  // even this one, which has no content, is returned and nothing is sent.
  EXPECT_EQ(UploadMediaFile(*client_, catalog_id_, org_id_, "addon", path, kUploadModeReuse).id,
            unfinished.id);
  EXPECT_EQ(Count("POST", ".*"), 0u);
  EXPECT_EQ(Count("PUT", ".*"), 0u);

  // A missing file fails before the catalog is read.
  Control().ClearJournal();
  EXPECT_EQ(ErrorOf([&] {
              UploadMediaFile(*client_, catalog_id_, org_id_, "addon", dir_ / "none.iso",
                              kUploadModeReuse);
            }),
            "open " + (dir_ / "none.iso") + ": No such file or directory");
  EXPECT_EQ(Count("", ".*"), 0u);

  // Replace cancels the running import of the old media before deleting it.
  CatalogItem replaced =
      UploadMediaFile(*client_, catalog_id_, org_id_, "addon", path, kUploadModeReplace);
  EXPECT_NE(replaced.id, unfinished.id);
  // The journal was last cleared before the missing-file check, which made no request, so this
  // count belongs to the replace alone.
  EXPECT_EQ(Count("POST", "/api/task/.*/action/cancel"), 1u);
  EXPECT_EQ(ItemNames(), std::vector<std::string>{"addon"});

  CatalogItem added =
      UploadMediaFile(*client_, catalog_id_, org_id_, "addon", path, kUploadModeAdd);
  EXPECT_NE(added.id, replaced.id);
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"addon", "addon"}));

  // A path without an extension names no image type.
  std::string bare = dir_.Write("addon", "x");
  EXPECT_EQ(ErrorOf([&] {
              UploadMediaFile(*client_, catalog_id_, org_id_, "bare", bare, kUploadModeReuse);
            }),
            "media file '" + bare + "' has no extension to tell its image type");
  // Refused before the item it would replace is touched.
  EXPECT_EQ(ErrorOf([&] {
              UploadMediaFile(*client_, catalog_id_, org_id_, "addon", bare, kUploadModeReplace);
            }),
            "media file '" + bare + "' has no extension to tell its image type");
  EXPECT_EQ(ItemNames(), (std::vector<std::string>{"addon", "addon"}));
}

// The transfer itself goes well here and only the import task behind it fails, so the upload must
// follow that task to notice.
TEST_F(CatalogTest, MediaImportFailureIsReported) {
  Control().Post("/__sim/catalog/behaviours", {{"name", "broken"}, {"import_error", "bad image"}});
  std::string path = dir_.Write("broken.iso", Pattern(1024, 9));
  EXPECT_EQ(ErrorOf([&] {
              UploadMediaFile(*client_, catalog_id_, org_id_, "broken", path, kUploadModeReuse);
            }),
            "'vdcUploadMedia':'error'");
  // All bytes arrived, which rules out the transfer as the reason. The planted text "bad image" is
  // not part of the error.
  EXPECT_TRUE(TransfersOf("broken").back()["complete"].get<bool>());
}

// Calls the media upload directly with a hand-made Media, so that file lists and links can be
// tried which a normal creation would not give.
TEST_F(CatalogTest, MediaUploadUsesOnlyAServedLinkOfItsOwnServer) {
  std::string path = dir_.Write("a.iso", "abc");
  std::string own = Sim().Url("/transfer/x/a");
  // Leads to the simulator's own port, but over plain http. It must be refused like a foreign
  // host.
  std::string plain = "http://127.0.0.1:" + std::to_string(Sim().Port()) + "/transfer/x/a";
  // An empty `href` makes a file with no link at all, not one with an empty link.
  auto file = [](const std::string& name, const std::string& href) {
    FileType f;
    f.name = name;
    if (!href.empty()) f.link.push_back(LinkType{ReferenceType{"", href, "", ""}, "upload"});
    return f;
  };
  // `files` without a value leaves the media's list unset, while an empty vector sets a list with
  // no entries; both must end in the same error.
  struct Case {
    std::optional<std::vector<FileType>> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "media 'm' lists no file to upload"},
      {std::vector<FileType>{}, "media 'm' lists no file to upload"},
      {std::vector<FileType>{file("a", own), file("b", own)},
       "media 'm' lists 2 files to upload, but a single local file is given"},
      {std::vector<FileType>{file("a", "")}, "the server lists file 'a' without a transfer link"},
      {std::vector<FileType>{file("a", "https://203.0.113.9/transfer/x/a")},
       "refusing to send ostrane credentials to 'https://203.0.113.9/transfer/x/a'"},
      {std::vector<FileType>{file("a", plain)}, "refusing to send ostrane credentials"},
  };
  for (const auto& c : cases) {
    media::Media m;
    m.name = "m";
    if (c.files) m.files = ivra::FilesList{*c.files};
    Control().ClearJournal();
    // Matched as a part because the last case gives only the start of its text: the full one would
    // hold the simulator's port.
    EXPECT_THAT(ErrorOf([&] { media::UploadMediaFile(*client_, m, path, org_id_); }),
                HasSubstr(c.want));
    // Zero requests of any kind: the refusal comes before anything, credentials included, leaves
    // this side.
    EXPECT_EQ(Count("", ".*"), 0u) << c.want;
  }
}

}  // namespace
}  // namespace zandrel::osn::catalog
