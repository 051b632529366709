#include "tests/support/package_signer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/manifest_mf.hpp"

namespace zandrel::tests::support {
namespace {

namespace fs = std::filesystem;

// The signed package as the openssl command sees it: every listed digest and the signature
// check out without any of our code involved.
TEST(PackageSignerTest, PackagesVerifyWithTheOpensslCommand) {
  for (auto kind : {KeyKind::kRsa, KeyKind::kEcdsa}) {
    TempFolder dir;
    WriteText(dir / "manifest.yaml", "name: demo\n");
    WriteText(dir / "elements/a b.txt", "spaces in the name");
    WriteText(dir / "sub/certificate.pem", "skipped");
    fs::create_directory_symlink(dir / "elements", dir / "link");
    SigningIdentity vendor = MakeChain(kind, ChainKind::kCaIssued);
    SignFolder(dir.path(), vendor);

    EXPECT_EQ(
        ReadText(dir / "manifest.mf"),
        "SHA256(elements/a b.txt)= " +
            RunCommand("openssl dgst -sha256 -r " + ShellQuote((dir / "elements/a b.txt").string()))
                .output.substr(0, 64) +
            "\nSHA256(manifest.yaml)= " +
            RunCommand("openssl dgst -sha256 -r " + ShellQuote((dir / "manifest.yaml").string()))
                .output.substr(0, 64) +
            "\n");

    crypto::ManifestMf signature_file;
    signature_file.Load(dir / "certificate.pem");
    ASSERT_EQ(signature_file.entries.count("manifest.mf"), 1u);
    EXPECT_EQ(crypto::DecodeCertificates(signature_file.certificate), vendor.chain);
    WriteText(dir / "sig.bin", crypto::AsText(signature_file.entries["manifest.mf"]));
    WriteText(dir / "vendor.crt", crypto::EncodeCertificate(vendor.chain[0]));
    auto pubkey =
        RunCommand("openssl x509 -pubkey -noout -in " + ShellQuote((dir / "vendor.crt").string()));
    WriteText(dir / "vendor.pub", pubkey.output);
    auto verify =
        RunCommand("openssl dgst -sha256 -verify " + ShellQuote((dir / "vendor.pub").string()) +
                   " -signature " + ShellQuote((dir / "sig.bin").string()) + " " +
                   ShellQuote((dir / "manifest.mf").string()));
    EXPECT_EQ(verify.status, 0) << verify.output;

    // The chain is a real one: the vendor certificate verifies up to the root.
    WriteText(dir / "root.crt", crypto::EncodeCertificate(vendor.chain[2]));
    WriteText(dir / "inter.crt", crypto::EncodeCertificate(vendor.chain[1]));
    auto chain = RunCommand("openssl verify -CAfile " + ShellQuote((dir / "root.crt").string()) +
                            " -untrusted " + ShellQuote((dir / "inter.crt").string()) + " " +
                            ShellQuote((dir / "vendor.crt").string()));
    EXPECT_EQ(chain.status, 0) << chain.output;
  }
}

TEST(PackageSignerTest, KeysWriteAsPem) {
  for (auto kind : {KeyKind::kRsa, KeyKind::kEcdsa}) {
    const PrivateKey& key = PrivateKey::Shared(kind);
    EXPECT_THAT(key.PrivateKeyPem(), ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_THAT(key.PublicKeyPem(), ::testing::StartsWith("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_EQ(&PrivateKey::Shared(kind), &key);
  }
}

}  // namespace
}  // namespace zandrel::tests::support
