#pragma once
// The pid-file reading rule as a table of file contents and what they read as, the same on every system.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace orvessa::test {

struct PidFileCase {
    std::string content;
    std::optional<std::uint32_t> pid;
};

inline const std::vector<PidFileCase>& pid_file_cases() {
    static const std::vector<PidFileCase> cases = {
        {"+1234\n", 1234u},
        {"1234", 1234u},
        {" \t42\r\n", 42u},
        {"\xC2\xA0" "77" "\xE2\x80\x83", 77u},  // Unicode white space is trimmed too
        {"0042", 42u},
        {"4294967295", 4294967295u},
        {"-5", std::nullopt},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"\xFF" "12", std::nullopt},
        {std::string("12\0", 3), std::nullopt},
        {std::string(100000, '7'), std::nullopt},
    };
    return cases;
}

// Every case written to a pid file in the folder and read back; then a missing file and a folder.
inline void expect_pid_file_reading_rule(const TempDir& dir) {
    for (const auto& c : pid_file_cases()) {
        write_file(dir / "backend.pid", c.content);
        EXPECT_EQ(read_pid_file(dir / "backend.pid"), c.pid) << c.content.substr(0, 40);
    }
    EXPECT_EQ(read_pid_file(dir / "missing.pid"), std::nullopt);
    fs::create_directory(dir / "folder.pid");
    EXPECT_EQ(read_pid_file(dir / "folder.pid"), std::nullopt);
}

}  // namespace orvessa::test
