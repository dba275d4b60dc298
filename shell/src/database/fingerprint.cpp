#include "database/fingerprint.h"


#include <algorithm>
#include <memory>
#include <system_error>

#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/whole_file.h"

namespace fs = std::filesystem;

namespace orvessa {
namespace {

// A folder whose real location is already on the way down from prisma/ is a link loop: searching it again
// would never end. Only the ancestors count, so that two links to the same (non-looping) folder still show
// its files under both names, and the result does not depend on the order the system lists entries in.
Status search_folder(const fs::path& folder, std::vector<std::string>& components, std::vector<fs::path>& ancestors,
                     std::vector<SchemaInput>& found) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (ec) return fail(error_text_of(ec));
    if (std::find(ancestors.begin(), ancestors.end(), real) != ancestors.end()) return {};

    fs::directory_iterator it(folder, ec);
    if (ec) return fail(error_text_of(ec));
    ancestors.push_back(real);
    for (const fs::directory_iterator end; it != end;) {
        const fs::path entry = it->path();
        components.push_back(path_bytes(entry.filename()));
        // Metadata through links; an entry whose metadata cannot be read is judged by its name alone.
        fs::file_status status = fs::status(entry, ec);
        if (!ec && fs::is_directory(status)) {
            Status searched = search_folder(entry, components, ancestors, found);
            if (!searched) return searched;
        } else if (path_bytes(entry.extension()) == ".prisma") {
            found.push_back(SchemaInput{entry, components});
        }
        components.pop_back();
        it.increment(ec);
        if (ec) return fail(error_text_of(ec));
    }
    ancestors.pop_back();
    return {};
}

}  // namespace

Expected<std::vector<SchemaInput>> collect_schema_inputs(const fs::path& backend_source) {
    std::vector<SchemaInput> inputs;
    std::vector<std::string> components{"prisma"};
    std::vector<fs::path> ancestors;
    Status searched = search_folder(backend_source / "prisma", components, ancestors, inputs);
    if (!searched) return fail(searched.error());

    inputs.push_back(SchemaInput{backend_source / "prisma" / "migrations" / "audit_setup.sql",
                                 {"prisma", "migrations", "audit_setup.sql"}});
    fs::path sync_setup = backend_source / "prisma" / "sync_setup.sql";
    std::error_code ec;
    (void)fs::status(sync_setup, ec);
    if (!ec) inputs.push_back(SchemaInput{sync_setup, {"prisma", "sync_setup.sql"}});

    // Component by component, raw bytes: "prisma/a/x.prisma" sorts before "prisma/a-b.prisma".
    std::stable_sort(inputs.begin(), inputs.end(),
                     [](const SchemaInput& a, const SchemaInput& b) { return a.components < b.components; });
    return inputs;
}

std::string schema_input_text(const SchemaInput& input) {
    std::string text;
    for (std::size_t i = 0; i < input.components.size(); ++i) {
        if (i > 0) text += '\\';
        text += sanitize_utf8(input.components[i]);
    }
    return text;
}

Expected<std::string> schema_fingerprint(const std::vector<SchemaInput>& inputs) {
    platform::Sha256 digest;
    for (const SchemaInput& input : inputs) {
        std::string name = schema_input_text(input);
        Expected<std::string> bytes = platform::read_file_bytes(input.path);
        if (!bytes) return fail(bytes.error());
        if (!digest.update(name) || !digest.update(*bytes)) return fail("The schema fingerprint could not be computed.");
    }
    std::optional<std::string> hex = digest.hex_digest();
    if (!hex) return fail("The schema fingerprint could not be computed.");
    return *hex;
}

Expected<std::string> schema_fingerprint(const fs::path& backend_source) {
    Expected<std::vector<SchemaInput>> inputs = collect_schema_inputs(backend_source);
    if (!inputs) return fail(inputs.error());
    return schema_fingerprint(*inputs);
}

std::string read_schema_stamp(const fs::path& stamp) {
    Expected<std::string> bytes = platform::read_file_bytes(stamp);
    if (!bytes || !is_valid_utf8(*bytes)) return {};
    return std::string(trim_unicode(*bytes));
}

Status write_schema_stamp(const fs::path& stamp, const std::string& fingerprint) {
    return platform::write_file_bytes(stamp, fingerprint);
}

}  // namespace orvessa
