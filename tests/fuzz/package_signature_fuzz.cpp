// manifest.mf and certificate.pem of an add-on package: the digest lines, the PEM blocks and the
// certificate chain the signature is checked with.
#include <exception>
#include <sstream>
#include <string>

#include "crypto/certificate.hpp"
#include "crypto/manifest_mf.hpp"
#include "crypto/pem.hpp"
#include "crypto/verifier.hpp"
#include "fuzz_input.hpp"

using namespace zandrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  // Declared outside the try so that whatever Read stored before throwing still reaches the
  // certificate loop below.
  crypto::ManifestMf mf;
  try {
    std::istringstream in{std::string(text)};
    mf.Read(in);
  } catch (const std::exception&) {
  }
  std::string_view rest = text;
  // DecodePem takes the remaining text and writes back what is left after the block. The bound of
  // 64 ends the loop even for input with a great many blocks.
  for (int i = 0; i < 64; ++i) {
    std::optional<crypto::PemBlock> block = crypto::DecodePem(rest, &rest);
    if (!block) break;
    (void)crypto::EncodePem(block->type, block->bytes);
  }
  // Takes the raw input as PEM first, then the certificate text from the manifest, so the chain
  // code is reached without a well-formed manifest.
  for (std::string_view pem : {text, std::string_view(mf.certificate)}) {
    try {
      std::vector<crypto::Certificate> chain = crypto::DecodeCertificates(pem);
      crypto::SortCertificateChain(chain);
      (void)crypto::EncodeCertificates(chain);
    } catch (const std::exception&) {
    }
    try {
      (void)crypto::NewVerifierFromPem(pem);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
