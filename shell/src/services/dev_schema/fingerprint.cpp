/*
 * Computes a SHA-256 fingerprint of a backend's database schema sources and keeps it in a stamp
 * file. The overload that takes a folder runs the whole path: collect_schema_inputs walks prisma/
 * through search_folder, adds the SQL setup files and sorts the list, and the other overload
 * hashes each input's name and bytes in that order. The sort matters because the digest depends on
 * the order of the inputs, while a directory listing promises none. Any folder or input that
 * cannot be read fails the whole fingerprint instead of being left out of it.
 */
#include "services/dev_schema/fingerprint.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <system_error>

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
    // Resolves links, so that a loop shows up as a path already in ancestors: with prisma/a/back
    // linking to prisma, the third level resolves to the first and returns success without adding
    // anything.
    fs::path real = fs::canonical(folder, ec);
    if (ec) return fail(error_text_of(ec));
    if (std::find(ancestors.begin(), ancestors.end(), real) != ancestors.end()) return {};

    fs::directory_iterator it(folder, ec);
    if (ec) return fail(error_text_of(ec));
    // Pushed only once the folder is open, and popped at the end. The error returns skip the pops,
    // which does no harm because an error ends the whole search.
    ancestors.push_back(real);
    for (const fs::directory_iterator end; it != end;) {
        const fs::path entry = it->path();
        components.push_back(entry.filename().native());
        // Metadata through links; an entry whose metadata cannot be read is judged by its name alone.
        fs::file_status status = fs::status(entry, ec);
        // Folders are tested first, so a folder named "old.prisma" is searched and not listed as
        // an input.
        if (!ec && fs::is_directory(status)) {
            Status searched = search_folder(entry, components, ancestors, found);
            if (!searched) return searched;
        } else if (entry.extension().native() == ".prisma") {
            found.push_back(SchemaInput{entry, components});
        }
        components.pop_back();
        // Advanced by hand because a range-for would throw on a listing error, where this returns
        // it as a Status.
        it.increment(ec);
        if (ec) return fail(error_text_of(ec));
    }
    ancestors.pop_back();
    return {};
}

// Lets a unique_ptr own the OpenSSL context, so that each early return of schema_fingerprint frees
// it.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Expected<std::vector<SchemaInput>> collect_schema_inputs(const fs::path& backend_source) {
    std::vector<SchemaInput> inputs;
    std::vector<std::string> components{"prisma"};
    std::vector<fs::path> ancestors;
    Status searched = search_folder(backend_source / "prisma", components, ancestors, inputs);
    if (!searched) return fail(searched.error());

    // The search takes only the .prisma extension, so these SQL files are added by hand and cannot
    // appear twice. This one is listed without a check, so failing to read it later fails the
    // fingerprint.
    inputs.push_back(SchemaInput{backend_source / "prisma" / "migrations" / "audit_setup.sql",
                                 {"prisma", "migrations", "audit_setup.sql"}});
    // Optional: when its metadata cannot be read, as when the file is absent, it is left out and
    // the fingerprint is made without it.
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
        // The separator is a fixed backslash on every platform, as in
        // "prisma\migrations\audit_setup.sql". This text is hashed, so changing it would change
        // every fingerprint.
        if (i > 0) text += '\\';
        text += sanitize_utf8(input.components[i]);
    }
    return text;
}

Expected<std::string> schema_fingerprint(const std::vector<SchemaInput>& inputs) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("The schema fingerprint could not be computed.");
    for (const SchemaInput& input : inputs) {
        std::string name = schema_input_text(input);
        Expected<std::string> bytes = platform::read_file_bytes(input.path);
        if (!bytes) return fail(bytes.error());
        // The name goes in before the content, so renaming or moving a file changes the digest
        // even when its bytes stay the same.
        if (EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
            EVP_DigestUpdate(ctx.get(), bytes->data(), bytes->size()) != 1)
            return fail("The schema fingerprint could not be computed.");
    }
    // Sized for the largest digest OpenSSL has; SHA-256 fills 32 bytes, which become 64 hex
    // characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return fail("The schema fingerprint could not be computed.");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xA7 becomes "a7".
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0x0F];
    }
    return hex;
}

Expected<std::string> schema_fingerprint(const fs::path& backend_source) {
    Expected<std::vector<SchemaInput>> inputs = collect_schema_inputs(backend_source);
    if (!inputs) return fail(inputs.error());
    return schema_fingerprint(*inputs);
}

// A stamp that is missing, unreadable or not UTF-8 reads as empty text, which equals no computed
// fingerprint. Trimming lets a stamp that ends in a newline still match.
std::string read_schema_stamp(const fs::path& stamp) {
    Expected<std::string> bytes = platform::read_file_bytes(stamp);
    if (!bytes || !is_valid_utf8(*bytes)) return {};
    return std::string(trim_unicode(*bytes));
}

Status write_schema_stamp(const fs::path& stamp, const std::string& fingerprint) {
    return platform::write_file_bytes(stamp, fingerprint);
}

}  // namespace orvessa
