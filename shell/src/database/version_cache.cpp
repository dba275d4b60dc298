#include "database/version_cache.h"

#include <system_error>

#include "platform/process.h"
#include "platform/whole_file.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;

// A record is a few lines; anything bigger is not ours.
constexpr std::size_t RECORD_LIMIT = 16 * 1024;

// The program file's identity: where its link leads, its size and its modification time. An upgrade replaces the
// file, and with it at least one of these.
std::optional<std::string> identity_of(const fs::path& program) {
    std::error_code ec;
    fs::path file = fs::canonical(program, ec);
    if (ec) return std::nullopt;
    auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    auto modified = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return file.string() + "\n" + std::to_string(size) + "\n" +
           std::to_string(modified.time_since_epoch().count()) + "\n";
}

}  // namespace

std::optional<std::string> remembered_major_version(const fs::path& record, const fs::path& program) {
    auto identity = identity_of(program);
    if (!identity) return std::nullopt;
    auto text = platform::read_small_file(record, RECORD_LIMIT);
    if (!text || !text->starts_with(*identity)) return std::nullopt;
    std::string major = text->substr(identity->size());
    if (!major.empty() && major.back() == '\n') major.pop_back();
    if (major.empty() || major.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    return major;
}

void remember_major_version(const fs::path& record, const fs::path& program, const std::string& major) {
    auto identity = identity_of(program);
    if (!identity) return;
    (void)platform::write_file_bytes(record, *identity + major + "\n", 0600);
}

}  // namespace orvessa
