/*
 * Encrypts and decrypts strings with AES-256-GCM under a single random key kept in a file below
 * the user's configuration folder. Both directions work out the key path and read the key afresh
 * on each call, so no key stays in memory between calls. Encrypting makes the key when its file
 * does not exist; decrypting needs one that is already there. The blob carries its own nonce and
 * tag, so the key file is the only other thing needed to open it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <span>

#include "platform/file.h"
#include "platform/paths.h"
#include "platform/private_dir.h"
#include "platform/protect.h"
#include "platform/random.h"

namespace orvessa::platform {

const char* const ENCRYPT_FAILED_TEXT = "The system could not encrypt the data";
const char* const DECRYPT_FAILED_TEXT = "The system could not decrypt the data";

namespace {

// Blob layout: format byte, nonce, ciphertext, tag. The format byte is authenticated too, so that a later layout
// can never be mistaken for this one.
constexpr unsigned char BLOB_FORMAT = 1;
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
// 1 + 12 + 16 = 29 bytes, which is also the size of the blob for an empty text.
constexpr std::size_t BLOB_OVERHEAD = 1 + NONCE_BYTES + TAG_BYTES;
// EVP takes int lengths; larger inputs go through in slices.
constexpr std::size_t SLICE_BYTES = 1u << 30;

// The key in memory, wiped when dropped.
struct Key {
    std::array<unsigned char, KEY_BYTES> bytes{};
    // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// ABSENT is kept apart from UNUSABLE because it alone leads to a new key. A file that is damaged
// or cannot be read is never replaced, since blobs made under the old key could not be opened with
// a new one.
enum class KeyRead { FOUND, ABSENT, UNUSABLE };

// Fills key only when the result is FOUND; otherwise key keeps what it held.
KeyRead read_key(const std::filesystem::path& path, Key& key) {
    // O_NONBLOCK: something other than a file under the key's name (a pipe, say) must not stall the start.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? KeyRead::ABSENT : KeyRead::UNUSABLE;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return KeyRead::UNUSABLE;
    // One byte more than a key, so that a longer file shows as what it is.
    unsigned char buffer[KEY_BYTES + 1];
    std::size_t total = 0;
    // read() may deliver less than asked, so it is repeated until the end of the file or a full
    // buffer. A file of 31 bytes ends with total 31 and one of 40 bytes stops at 33; neither
    // equals 32, so both are UNUSABLE.
    while (total < sizeof buffer) {
        ssize_t n = ::read(fd.get(), buffer + total, sizeof buffer - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            OPENSSL_cleanse(buffer, sizeof buffer);
            return KeyRead::UNUSABLE;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    bool whole = total == KEY_BYTES;
    if (whole) std::copy(buffer, buffer + KEY_BYTES, key.bytes.begin());
    OPENSSL_cleanse(buffer, sizeof buffer);
    return whole ? KeyRead::FOUND : KeyRead::UNUSABLE;
}

// Makes a new key and gives it its name only once it is complete and on the disk. link() refuses to replace a name
// that exists, so a key that appeared meanwhile wins and is the one used.
bool create_key(const std::filesystem::path& path, Key& key) {
    std::filesystem::path folder = path.parent_path();
    if (!create_private_directories(folder)) return false;
    if (!fill_random(key.bytes)) return false;
    // Eight random bytes become 16 hex digits in the temporary name, so that processes making a
    // key at the same moment do not collide. A byte 0xAF gives "af".
    std::array<unsigned char, 8> tag{};
    if (!fill_random(tag)) return false;
    std::string tmp_name = path.filename().string() + ".";
    for (unsigned char b : tag) {
        static constexpr char HEX[] = "0123456789abcdef";
        tmp_name += HEX[b >> 4];
        tmp_name += HEX[b & 15];
    }
    tmp_name += ".tmp";
    // The temporary file sits in the key's own folder because link() cannot cross file systems.
    std::filesystem::path tmp = folder / tmp_name;
    {
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return false;
        // The umask can take bits away from the mode given to open(); fchmod sets exactly 0600.
        bool written = ::fchmod(fd.get(), 0600) == 0;
        std::size_t done = 0;
        while (written && done < key.bytes.size()) {
            ssize_t n = ::write(fd.get(), key.bytes.data() + done, key.bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                written = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // The data must reach the disk before the name is given. release() hands the descriptor
        // over, so that UniqueFd does not close it a second time, and an error from close counts
        // as a failed write.
        written = written && ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
        if (!written) {
            ::unlink(tmp.c_str());
            return false;
        }
    }
    int linked = ::link(tmp.c_str(), path.c_str());
    // Saved at once, because the unlink that follows may change errno.
    int link_error = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
        if (link_error != EEXIST) return false;
        // Replaces the key generated above with the one already stored; going on with our own
        // would yield blobs that no later call could open.
        return read_key(path, key) == KeyRead::FOUND;
    }
    // Syncs the folder so that the new name, and not just the file's content, survives a crash.
    return static_cast<bool>(sync_directory(folder));
}

// GCM works as a stream, so each slice must yield exactly as many bytes as it takes in; any other
// count is a failure. An input of SLICE_BYTES + 5 goes through as SLICE_BYTES and then 5, and an
// empty one succeeds without calling EVP.
bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* in, std::size_t size, unsigned char* out) {
    while (size > 0) {
        int slice = static_cast<int>(std::min(size, SLICE_BYTES));
        int written = 0;
        int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, slice)
                         : EVP_DecryptUpdate(ctx, out, &written, in, slice);
        if (ok != 1 || written != slice) return false;
        in += slice;
        out += slice;
        size -= static_cast<std::size_t>(slice);
    }
    return true;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

Expected<std::filesystem::path> protection_key_path() {
    auto root = user_config_root();
    if (!root) return fail(root.error());
    return *root / "com.varnholt.orvessa.desktop" / "secrets.key";
}

Expected<std::string> protect_data(std::string_view plain) {
    if (plain.size() > PROTECT_MAX_BYTES) return fail(DATA_TOO_LARGE_TEXT);
    auto path = protection_key_path();
    if (!path) return fail(ENCRYPT_FAILED_TEXT);
    Key key;
    switch (read_key(*path, key)) {
        case KeyRead::FOUND: break;
        case KeyRead::ABSENT:
            if (!create_key(*path, key)) return fail(ENCRYPT_FAILED_TEXT);
            break;
        case KeyRead::UNUSABLE: return fail(ENCRYPT_FAILED_TEXT);
    }

    // For a text of 5 bytes the blob has 34: format at 0, nonce from 1, ciphertext from 13, tag
    // from 18.
    std::string blob(BLOB_OVERHEAD + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = BLOB_FORMAT;
    unsigned char* nonce = out + 1;
    unsigned char* body = nonce + NONCE_BYTES;
    unsigned char* tag = body + plain.size();
    // Each blob needs a fresh nonce: using one twice under the same key breaks GCM's secrecy and
    // its authentication.
    if (!fill_random(std::span<unsigned char>(nonce, NONCE_BYTES))) return fail(ENCRYPT_FAILED_TEXT);

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int written = 0;
    // The order matters: cipher, nonce length, key and nonce, then the format byte, which a null
    // output marks as authenticated but not encrypted, then the text. The tag exists only after
    // the final call, which itself adds no bytes in GCM.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &written, &BLOB_FORMAT, 1) == 1 &&
              cipher_update(ctx.get(), true, bytes_of(plain), plain.size(), body) &&
              EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &written) == 1 && written == 0 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag) == 1;
    if (!ok) return fail(ENCRYPT_FAILED_TEXT);
    return blob;
}

Expected<std::string> unprotect_data(std::string_view blob) {
    if (blob.size() > PROTECT_MAX_BYTES) return fail(DATA_TOO_LARGE_TEXT);
    // The size is tested first, so that blob[0] exists and the subtraction for body_size below
    // cannot wrap around.
    if (blob.size() < BLOB_OVERHEAD || static_cast<unsigned char>(blob[0]) != BLOB_FORMAT)
        return fail(DECRYPT_FAILED_TEXT);
    auto path = protection_key_path();
    if (!path) return fail(DECRYPT_FAILED_TEXT);
    Key key;
    // No key is created here, as a new one could never open an existing blob.
    if (read_key(*path, key) != KeyRead::FOUND) return fail(DECRYPT_FAILED_TEXT);

    const unsigned char* in = bytes_of(blob);
    const unsigned char* nonce = in + 1;
    const unsigned char* body = nonce + NONCE_BYTES;
    std::size_t body_size = blob.size() - BLOB_OVERHEAD;
    // EVP wants a writable tag buffer.
    std::array<unsigned char, TAG_BYTES> tag{};
    std::copy(body + body_size, body + body_size + TAG_BYTES, tag.begin());

    std::string plain(body_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int written = 0;
    // Mirrors the steps of protect_data, with the expected tag set before the final call, which
    // does the comparison. A wrong key or a changed nonce, ciphertext or tag makes that call fail,
    // although plain has been filled by then.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &written, &BLOB_FORMAT, 1) == 1 &&
              cipher_update(ctx.get(), false, body, body_size, out) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + body_size, &written) == 1 && written == 0;
    if (!ok) {
        // Unauthenticated output is never handed out, and not left lying in memory either.
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail(DECRYPT_FAILED_TEXT);
    }
    return plain;
}

}  // namespace orvessa::platform
