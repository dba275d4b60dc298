#pragma once
// The command lines and environments of the backend, the frontend and the seed run.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "platform/expected.h"
#include "secrets/secrets.h"
#include "settings/runtime_layout.h"
#include "supervision/child_service.h"
#include "supervision/exit_notifier.h"

namespace orvessa {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Everything the command builders need, assembled once by the startup sequence.
struct ServiceContext {
    RuntimeLayout layout;
    Secrets secrets;
    std::string sync_url;
    std::filesystem::path node;
    std::optional<std::filesystem::path> pdf_renderer;
    std::shared_ptr<Logger> logger;
    ExitNotifier exit_notifier;
    std::uint16_t frontend_port = DEFAULT_FRONTEND_PORT;
    std::uint16_t backend_port = DEFAULT_BACKEND_PORT;
};

// What a ChildService is made from; the restart and readiness limits keep their defaults.
using ChildDefinition = ChildServiceConfig;

// WKHTMLTOPDF_PATH when set, else <resource>/wkhtmltopdf/wkhtmltopdf when anything is there, else none.
std::optional<std::filesystem::path> resolve_pdf_renderer(const std::filesystem::path& resource_dir);
Environment backend_environment(const ServiceContext& context, const std::string& database_url);
Environment frontend_environment(const ServiceContext& context);
std::vector<std::string> tsx_arguments(const std::filesystem::path& backend_source,
                                       const std::filesystem::path& script);

Expected<ChildDefinition> backend_built(const ServiceContext& context, const std::string& database_url);
ChildDefinition frontend_built(const ServiceContext& context);
Expected<ChildDefinition> backend_from_source(const ServiceContext& context, const std::string& database_url);
ChildDefinition frontend_from_source(const ServiceContext& context);
// Runs the development seed script to completion; its output is logged under "seed".
Status seed_run(const ServiceContext& context, const std::string& database_url);

}  // namespace orvessa
