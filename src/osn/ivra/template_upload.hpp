// Turning an OVA package into an Ivra template, a conversation in three phases on a template the
// catalog created empty: the descriptor goes to the transfer link the template lists while the
// server is polled until it has read it; then every further file the template lists goes to its
// own link, all at once; then the import tasks are followed until the template is ready
// (status 8). Uploads and waits are operations of the progress display.
#pragma once

#include <string>

#include "osn/client.hpp"
#include "ova/ova.hpp"
#include "utils/clock.hpp"

namespace zandrel::osn::ivra {

// The descriptor wait polls this often, and not later than the limit after its first poll.
inline constexpr utils::Duration kOvfDeployDelay = std::chrono::seconds(3);
inline constexpr utils::Duration kOvfDeployLimit = std::chrono::minutes(5);

// Uploads the package into the template and waits until the template is ready.
void UploadTemplateFile(Client& client, const std::string& template_id,
                        const std::string& organization_id, ova::Appliance& appliance);
// Follows the template's import tasks; fails unless the template then has status 8.
void WaitForTemplateFileUploadTasks(Client& client, const std::string& template_id,
                                    const std::string& organization_id);
// Cancels the template's running tasks and waits until they have ended.
void CancelTemplateTasks(Client& client, const std::string& template_id);

}  // namespace zandrel::osn::ivra
