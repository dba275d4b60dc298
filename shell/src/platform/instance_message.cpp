// The hand-over message, the same on every system: a magic line that names the version, then fields each ended by
// a NUL byte. Version 2: the working folder, the launch's startup id and activation token (either may be empty),
// then each argument. Version 1, what earlier builds send and read: the working folder, then each argument. Both
// are read, so that a launch of another build still reaches a running instance; a launch with no activation to
// hand on writes version 1, which a running instance of an earlier build reads too.
#include "platform/instance.h"
#include "platform/text.h"

namespace orvessa::platform {

namespace {
constexpr std::string_view MAGIC_V1 = "ORVESSA-HANDOVER 1\n";
constexpr std::string_view MAGIC_V2 = "ORVESSA-HANDOVER 2\n";
// The fields of version 2 before the arguments.
constexpr std::size_t V2_HEADER_FIELDS = 3;

void add_field(std::string& bytes, const std::string& field) {
    bytes += field;
    bytes.push_back('\0');
}

// The NUL-ended fields of the rest of a message; false when the rest is empty or its last field has no end.
bool split_fields(std::string_view rest, std::vector<std::string>& fields) {
    if (rest.empty() || rest.back() != '\0') return false;
    while (!rest.empty()) {
        std::size_t end = rest.find('\0');
        fields.push_back(sanitize_utf8(rest.substr(0, end)));
        rest.remove_prefix(end + 1);
    }
    return true;
}
}  // namespace

std::string encode_hand_over(const HandOver& message) {
    const bool activation = !message.activation.startup_id.empty() || !message.activation.token.empty();
    std::string bytes(activation ? MAGIC_V2 : MAGIC_V1);
    add_field(bytes, message.working_directory);
    if (activation) {
        add_field(bytes, message.activation.startup_id);
        add_field(bytes, message.activation.token);
    }
    for (const auto& argument : message.arguments) add_field(bytes, argument);
    return bytes;
}

bool decode_hand_over(const std::string& bytes, HandOver& out) {
    std::string_view rest(bytes);
    const bool v2 = rest.starts_with(MAGIC_V2);
    if (!v2 && !rest.starts_with(MAGIC_V1)) return false;
    rest.remove_prefix(v2 ? MAGIC_V2.size() : MAGIC_V1.size());
    std::vector<std::string> fields;
    if (!split_fields(rest, fields)) return false;
    const std::size_t header = v2 ? V2_HEADER_FIELDS : 1;
    if (fields.size() < header) return false;
    HandOver message;
    message.working_directory = std::move(fields[0]);
    if (v2) {
        message.activation.startup_id = std::move(fields[1]);
        message.activation.token = std::move(fields[2]);
    }
    message.arguments.assign(std::make_move_iterator(fields.begin() + static_cast<std::ptrdiff_t>(header)),
                             std::make_move_iterator(fields.end()));
    out = std::move(message);
    return true;
}

}  // namespace orvessa::platform
