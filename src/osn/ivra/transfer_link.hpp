// The transfer URL of a file the server expects: the "href" of its first link, used only when it
// leads over https to the client's own server, since the chunks carry the client's credentials.
#pragma once

#include <string>

#include "osn/client.hpp"
#include "osn/references.hpp"

namespace zandrel::osn::ivra {

// Fails with "the server lists file '<name>' without a transfer link" when there is no link, and
// with the client's refusal when the link leads elsewhere.
std::string TransferLink(Client& client, const FileType& file);

// A transfer URL handed out by the server, made absolute and checked as above.
std::string CheckedTransferUrl(Client& client, const std::string& href);

}  // namespace zandrel::osn::ivra
