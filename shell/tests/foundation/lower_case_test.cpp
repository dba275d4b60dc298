// Lower-casing for program paths, on each system's own implementation: every script, the same result for every
// user, and paths that differ only in letter case naming the same program when they cannot be opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/lower_case.h"
#include "supervision/leftovers.h"

namespace orvessa {
namespace {

TEST(LowerCase, EveryScriptAndNeverTheUsersLanguage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\PROGRAM FILES\\NODE.EXE", "c:\\program files\\node.exe"},
        {"already lower 0123 -_.+", "already lower 0123 -_.+"},
        // A plain I stays a dotted i: no Turkish rule, whoever runs it.
        {"IIS", "iis"},
        {"\xC3\x84RGER \xC3\x96L \xC3\x9C" "BER", "\xC3\xA4rger \xC3\xB6l \xC3\xBC" "ber"},            // ÄRGER ÖL ÜBER
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},    // ΣΟΦΙΑ
        {"\xD0\x9F\xD0\xA0\xD0\x9E\xD0\x93", "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB3"},                    // ПРОГ
        {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},                                    // ＡＢ
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                                    // Deseret, astral
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},                                    // no case at all
        {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                                                          // invalid byte
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(platform::lower_case(input), expected) << input;
}

// A path from UTF-8 text on every system (a narrow string is the ANSI code page's on Windows).
std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

TEST(LowerCase, PathsThatCannotBeOpenedMatchInAnyLetterCase) {
    const std::string folder = "/orvessa-nowhere/\xC3\x84RGER-\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91/";
    const std::string lower = "/orvessa-nowhere/\xC3\xA4rger-\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1/";
    EXPECT_TRUE(same_executable(utf8_path(folder + "NODE.EXE"), utf8_path(lower + "node.exe")));
    EXPECT_FALSE(same_executable(utf8_path(folder + "NODE.EXE"), utf8_path(lower + "nodf.exe")));
    EXPECT_FALSE(same_executable(utf8_path(folder + "NODE.EXE"), "/orvessa-nowhere/argher/node.exe"));
}

}  // namespace
}  // namespace orvessa
