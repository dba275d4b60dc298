// The hand-over message, the same on every system: a magic line, then the working folder and each argument,
// each ended by a NUL byte.
#include "platform/instance.h"
#include "platform/text.h"

namespace orvessa::platform {

namespace {
constexpr const char* MESSAGE_MAGIC = "ORVESSA-HANDOVER 1\n";
}  // namespace

std::string encode_hand_over(const HandOver& message) {
    std::string bytes = MESSAGE_MAGIC;
    bytes += message.working_directory;
    bytes.push_back('\0');
    for (const auto& argument : message.arguments) {
        bytes += argument;
        bytes.push_back('\0');
    }
    return bytes;
}

bool decode_hand_over(const std::string& bytes, HandOver& out) {
    std::string_view rest(bytes);
    std::string_view magic(MESSAGE_MAGIC);
    if (!rest.starts_with(magic)) return false;
    rest.remove_prefix(magic.size());
    if (rest.empty() || rest.back() != '\0') return false;
    HandOver message;
    bool first = true;
    while (!rest.empty()) {
        std::size_t end = rest.find('\0');
        std::string field = sanitize_utf8(rest.substr(0, end));
        if (first) message.working_directory = std::move(field);
        else message.arguments.push_back(std::move(field));
        first = false;
        rest.remove_prefix(end + 1);
    }
    out = std::move(message);
    return true;
}

}  // namespace orvessa::platform
