/*
 * Finds which account owns the server's end of a loopback connection. kernel_socket_rows turns the
 * kernel's TCP tables into rows, and server_side_owner searches these for the connection or,
 * failing that, for a listener. Every address is kept as 16 bytes, IPv4 in its mapped form, so
 * rows of both tables compare directly.
 */
#include "platform/net_common.h"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/whole_file.h"

namespace orvessa::platform::net_common {

namespace {

Address mapped_v4(const void* network_order_bytes) {
    Address a{};
    a[10] = 0xff;
    a[11] = 0xff;
    std::memcpy(a.data() + 12, network_order_bytes, 4);
    return a;
}

// The whole text must be one number: empty text, a trailing character or a value above 32 bits
// gives nothing.
std::optional<std::uint32_t> parse_number(std::string_view text, int base) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The kernel's socket states.
RowState kernel_state(std::uint32_t state) {
    switch (state) {
        case 0x01:
            return RowState::established;
        case 0x03:
            return RowState::syn_received;
        case 0x0A:
            return RowState::listening;
        default:
            return RowState::other;
    }
}

}  // namespace

Endpoint v4_endpoint(const void* network_order_address, std::uint16_t port) {
    return {mapped_v4(network_order_address), port};
}

Endpoint v6_endpoint(const void* network_order_address, std::uint16_t port) {
    Endpoint e;
    std::memcpy(e.address.data(), network_order_address, 16);
    e.port = port;
    return e;
}

bool is_any_address(const Address& a) {
    static const Address v6_any{};
    static const Address v4_any = [] {
        std::uint32_t zero = 0;
        return mapped_v4(&zero);
    }();
    return a == v6_any || a == v4_any;
}

bool met_itself(const Endpoint& mine, std::uint16_t port) {
    static const unsigned char loopback[4] = {127, 0, 0, 1};
    return mine == v4_endpoint(loopback, port);
}

// The kernel prints an address as 32-bit words in the machine's byte order, so storing each parsed
// word back in memory restores network order. The port is printed as a plain number. On a
// little-endian machine "0100007F:1F90" gives the bytes 127, 0, 0, 1 and port 8080.
std::optional<Endpoint> parse_kernel_endpoint(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hex = text.substr(0, colon);
    auto port = parse_number(text.substr(colon + 1), 16);
    if (!port || *port > 0xFFFF || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
    std::array<std::uint32_t, 4> words{};
    for (std::size_t i = 0; i < hex.size() / 8; ++i) {
        auto word = parse_number(hex.substr(i * 8, 8), 16);
        if (!word) return std::nullopt;
        words[i] = *word;
    }
    const auto host_port = static_cast<std::uint16_t>(*port);
    return hex.size() == 8 ? v4_endpoint(&words[0], host_port) : v6_endpoint(words.data(), host_port);
}

// Nothing means a table could not be read; an empty list means both were dealt with and no row was
// usable. Callers must keep the two apart.
std::optional<std::vector<SocketRow>> kernel_socket_rows(const std::string& root) {
    std::vector<SocketRow> rows;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // Read through a close-on-exec descriptor, like every file the shell opens.
        auto text = read_file_bytes(root + table);
        if (!text) {
            // The IPv4 table was read, so a missing IPv6 one means a kernel without IPv6, and no such listeners.
            std::error_code ec;
            if (std::string_view(table).ends_with('6') && !std::filesystem::exists(root + table, ec) && !ec) continue;
            return std::nullopt;
        }
        std::istringstream in(*text);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // sl local remote st tx:rx tr:when retrnsmt uid ...
            std::array<std::string_view, 8> fields{};
            std::string_view rest(line);
            std::size_t count = 0;
            while (count < fields.size()) {
                std::size_t start = rest.find_first_not_of(' ');
                if (start == std::string_view::npos) break;
                rest.remove_prefix(start);
                std::size_t end = rest.find(' ');
                fields[count++] = rest.substr(0, end);
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end);
            }
            if (count < fields.size()) continue;
            auto local = parse_kernel_endpoint(fields[1]);
            auto remote = parse_kernel_endpoint(fields[2]);
            auto state = parse_number(fields[3], 16);
            auto uid = parse_number(fields[7], 10);
            if (!local || !remote || !state || !uid) continue;
            rows.push_back({*local, *remote, kernel_state(*state), *uid});
        }
    }
    return rows;
}

// Rows are matched from the server's side: its local end is theirs and its remote end is mine. An
// exact match settles the answer at once, whereas listeners are only noted, since a later row may
// still hold the connection itself.
PeerOwner server_side_owner(const std::vector<SocketRow>& rows, const Endpoint& theirs, const Endpoint& mine,
                            const std::function<bool(std::uint32_t)>& is_ours) {
    bool own_listener = false, foreign_listener = false;
    for (const SocketRow& row : rows) {
        if (row.local == theirs && row.remote == mine &&
            (row.state == RowState::established || row.state == RowState::syn_received))
            return is_ours(row.owner) ? PeerOwner::this_user : PeerOwner::other_user;
        if (row.state == RowState::listening && row.local.port == theirs.port &&
            (row.local.address == theirs.address || is_any_address(row.local.address)))
            (is_ours(row.owner) ? own_listener : foreign_listener) = true;
    }
    if (foreign_listener) return PeerOwner::other_user;
    return own_listener ? PeerOwner::this_user : PeerOwner::unknown;
}

}  // namespace orvessa::platform::net_common
