/*
 * Turns a listed file's first link into an absolute URL, which is returned only if the client's
 * credential check does not throw.
 */
#include "osn/ivra/transfer_link.hpp"

#include "errors/errors.hpp"

namespace zandrel::osn::ivra {

std::string TransferLink(Client& client, const FileType& file) {
  if (file.link.empty() || file.link.front().reference.href.empty()) {
    throw errors::Newf("the server lists file '{}' without a transfer link", file.name);
  }
  return CheckedTransferUrl(client, file.link.front().reference.href);
}

std::string CheckedTransferUrl(Client& client, const std::string& href) {
  // Made absolute first, so the check sees the very URL returned.
  std::string url = client.Url(href);
  client.CheckCredentialTarget(url);
  return url;
}

}  // namespace zandrel::osn::ivra
