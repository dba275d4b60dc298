// What the splash page and the artwork must hold, read from what the executable serves and what gets installed.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "desktop/assets.h"
#include "test_support.h"

namespace orvessa {
namespace {

const std::filesystem::path PROJECT = ORVESSA_PROJECT_DIR;

std::string trim(std::string s) {
    std::size_t b = s.find_first_not_of(" \n\t");
    std::size_t e = s.find_last_not_of(" \n\t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A style sheet as rules: "@media (...) selector" or "selector" -> property -> value. Enough for one page.
using Rules = std::map<std::string, std::map<std::string, std::string>>;

void parse_block(const std::string& css, std::size_t& i, const std::string& prefix, Rules& rules) {
    while (i < css.size()) {
        std::size_t open = css.find_first_of("{}", i);
        if (open == std::string::npos) return;
        if (css[open] == '}') {
            i = open + 1;
            return;
        }
        std::string selector = trim(css.substr(i, open - i));
        i = open + 1;
        if (selector.rfind("@media", 0) == 0 || selector.rfind("@keyframes", 0) == 0) {
            parse_block(css, i, prefix + selector + " ", rules);
            continue;
        }
        std::size_t close = css.find('}', i);
        std::string body = css.substr(i, close - i);
        i = close + 1;
        auto& declarations = rules[prefix + selector];
        std::size_t start = 0;
        while (start < body.size()) {
            std::size_t semi = body.find(';', start);
            std::string decl = body.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
            start = semi == std::string::npos ? body.size() : semi + 1;
            std::size_t colon = decl.find(':');
            if (colon == std::string::npos) continue;
            declarations[trim(decl.substr(0, colon))] = trim(decl.substr(colon + 1));
        }
    }
}

class SplashPage : public testing::Test {
protected:
    void SetUp() override {
        auto page = find_asset("/splash.html");
        ASSERT_TRUE(page.has_value());
        html = *page;
        std::size_t begin = html.find("<style>");
        std::size_t end = html.find("</style>");
        ASSERT_NE(begin, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        std::string css = html.substr(begin + 7, end - begin - 7);
        std::size_t i = 0;
        parse_block(css, i, "", rules);
    }

    // The colour a variable reference resolves to in the light and the dark scheme.
    std::pair<std::string, std::string> resolve(const std::string& value) {
        if (value.rfind("var(", 0) != 0) return {value, value};
        std::string name = value.substr(4, value.size() - 5);
        return {rules[":root"][name], rules["@media (prefers-color-scheme: dark) :root"][name]};
    }

    std::string html;
    Rules rules;
};

TEST_F(SplashPage, HeadCarriesLanguageCharsetPolicyAndTitle) {
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
                        "'unsafe-inline'; img-src 'self'\">"),
              std::string::npos);
    EXPECT_NE(html.find("<title>Varnholt Orvessa</title>"), std::string::npos);
}

TEST_F(SplashPage, BodyShowsLogoNameBarAndStartingInOrder) {
    std::vector<std::string> parts = {
        "<img class=\"logo\" src=\"new-logo.svg\" alt=\"Varnholt\">", "<h1>Varnholt Orvessa</h1>",
        "<div class=\"bar\" role=\"progressbar\" aria-label=\"Starting\"></div>",
        "<p>Starting\xE2\x80\xA6</p>"};  // one ellipsis character, U+2026
    std::size_t body = html.find("<body>");
    ASSERT_NE(body, std::string::npos);
    std::size_t last = body;
    for (const auto& part : parts) {
        std::size_t at = html.find(part, last);
        ASSERT_NE(at, std::string::npos) << part;
        last = at;
    }
    EXPECT_EQ(html.find("..."), std::string::npos);
}

TEST_F(SplashPage, RefersToNothingOutsideTheExecutableAndRunsNoScript) {
    for (const char* banned : {"<script", "http:", "https:", "//", "url(", "@import", "@font-face", "<link",
                               "<iframe", "onload"})
        EXPECT_EQ(html.find(banned), std::string::npos) << banned;
}

TEST_F(SplashPage, ColoursFollowTheSchemeOfTheSystem) {
    EXPECT_EQ(rules[":root"]["color-scheme"], "light dark");
    auto body = rules["body"];
    EXPECT_EQ(resolve(body["background"]), std::make_pair(std::string("#f6f7f9"), std::string("#14171b")));
    EXPECT_EQ(resolve(body["color"]), std::make_pair(std::string("#1b1f24"), std::string("#eef1f4")));
    EXPECT_EQ(resolve(rules["p"]["color"]), std::make_pair(std::string("#5b6470"), std::string("#9aa4b1")));
    EXPECT_EQ(resolve(rules[".bar"]["background"]), std::make_pair(std::string("#dfe3e8"), std::string("#2a3038")));
    EXPECT_EQ(resolve(rules[".bar::after"]["background"]),
              std::make_pair(std::string("#2563eb"), std::string("#6b9bff")));
}

TEST_F(SplashPage, LayoutRules) {
    EXPECT_EQ(rules["html, body"], (std::map<std::string, std::string>{{"height", "100%"}, {"margin", "0"}}));
    auto body = rules["body"];
    EXPECT_EQ(body["display"], "flex");
    EXPECT_EQ(body["flex-direction"], "column");
    EXPECT_EQ(body["align-items"], "center");
    EXPECT_EQ(body["justify-content"], "center");
    EXPECT_EQ(body["gap"], "16px");
    EXPECT_EQ(body["font"], "15px/1.4 system-ui, sans-serif");
    EXPECT_EQ(rules[".logo"], (std::map<std::string, std::string>{
                                  {"width", "240px"}, {"height", "auto"}, {"margin-bottom", "8px"}}));
    EXPECT_EQ(rules["h1"], (std::map<std::string, std::string>{
                               {"margin", "0"}, {"font-size", "20px"}, {"font-weight", "600"}}));
    EXPECT_EQ(rules["p"]["margin"], "0");
    auto bar = rules[".bar"];
    EXPECT_EQ(bar["width"], "220px");
    EXPECT_EQ(bar["height"], "4px");
    EXPECT_EQ(bar["border-radius"], "2px");
    EXPECT_EQ(bar["overflow"], "hidden");
}

TEST_F(SplashPage, IndicatorSlidesForeverUnlessMotionIsReduced) {
    auto indicator = rules[".bar::after"];
    EXPECT_EQ(indicator["content"], "\"\"");
    EXPECT_EQ(indicator["display"], "block");
    EXPECT_EQ(indicator["width"], "40%");
    EXPECT_EQ(indicator["height"], "100%");
    EXPECT_EQ(indicator["border-radius"], "2px");
    std::string animation = indicator["animation"];
    for (const char* part : {"1.2s", "ease-in-out", "infinite"})
        EXPECT_NE(animation.find(part), std::string::npos) << animation;
    std::string name = animation.substr(0, animation.find(' '));
    std::string frames = "@keyframes " + name + " ";
    EXPECT_EQ(rules[frames + "from"]["transform"], "translateX(-100%)");
    EXPECT_EQ(rules[frames + "to"]["transform"], "translateX(250%)");
    auto reduced = rules["@media (prefers-reduced-motion: reduce) .bar::after"];
    EXPECT_EQ(reduced["width"], "100%");
    EXPECT_EQ(reduced["animation"], "none");
}

TEST(Logo, EmblemAndWordmarkAsDrawn) {
    auto svg = find_asset("/new-logo.svg");
    ASSERT_TRUE(svg.has_value());
    EXPECT_NE(svg->find("viewBox=\"0 0 151 23\""), std::string::npos);
    std::string root = svg->substr(0, svg->find('>'));
    EXPECT_NE(root.find("fill=\"none\""), std::string::npos) << root;
    EXPECT_NE(svg->find("<rect x=\"0\" y=\"0\" width=\"24.5315\" height=\"22.8961\"/>"), std::string::npos);
    std::size_t emblem = svg->find("<g clip-path=\"url(#emblem-clip)\" fill=\"#1C67F6\">");
    ASSERT_NE(emblem, std::string::npos);
    std::string group = svg->substr(emblem, svg->find("</g>", emblem) - emblem);
    std::size_t shapes = 0;
    for (std::size_t at = group.find("<path"); at != std::string::npos; at = group.find("<path", at + 1)) ++shapes;
    EXPECT_EQ(shapes, 2u);
    std::size_t letters = 0;
    for (std::size_t at = svg->find("class=\"wordmark\" fill=\"#161616\""); at != std::string::npos;
         at = svg->find("class=\"wordmark\" fill=\"#161616\"", at + 1))
        ++letters;
    EXPECT_EQ(letters, 8u);  // V A R N H O L T
    std::string style = svg->substr(svg->find("<style>"), svg->find("</style>") - svg->find("<style>"));
    EXPECT_NE(style.find("@media (prefers-color-scheme: dark)"), std::string::npos);
    EXPECT_NE(style.find(".wordmark { fill: #fff; }"), std::string::npos);
    EXPECT_EQ(svg->find("<script"), std::string::npos);
}

// An image shown by <img> does not learn the page's colour scheme in WebKitGTK, so the page picks the dark
// drawing itself. It must be the same drawing with only the wordmark's colour changed.
TEST(Logo, TheDarkVariantIsTheSameDrawingWithAWhiteWordmark) {
    auto light = find_asset("/new-logo.svg");
    auto dark = find_asset("/new-logo-dark.svg");
    ASSERT_TRUE(light.has_value());
    ASSERT_TRUE(dark.has_value());
    std::string expected = *light;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"class=\"wordmark\" fill=\"#161616\"",
                                                                       "class=\"wordmark\" fill=\"#fff\""},
                                   {".wordmark { fill: #161616; }", ".wordmark { fill: #fff; }"}})
        for (std::size_t at = expected.find(from); at != std::string::npos; at = expected.find(from, at + to.size()))
            expected.replace(at, from.size(), to);
    EXPECT_EQ(*dark, expected);
    EXPECT_EQ(dark->find("#161616"), std::string::npos);
}

TEST_F(SplashPage, PicksTheDarkLogoUnderADarkColourScheme) {
    std::size_t picture = html.find("<picture>");
    ASSERT_NE(picture, std::string::npos);
    std::string element = html.substr(picture, html.find("</picture>", picture) - picture);
    std::size_t source = element.find(
        "<source srcset=\"new-logo-dark.svg\" media=\"(prefers-color-scheme: dark)\">");
    std::size_t img = element.find("<img class=\"logo\" src=\"new-logo.svg\" alt=\"Varnholt\">");
    ASSERT_NE(source, std::string::npos) << element;
    ASSERT_NE(img, std::string::npos) << element;
    EXPECT_LT(source, img);  // a <source> after the <img> is never considered
}

struct PngInfo {
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, colour_type = 0;
};

std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}
std::uint32_t le32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) | (std::uint32_t(std::uint8_t(s[at + 1])) << 8) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 16) | (std::uint32_t(std::uint8_t(s[at + 3])) << 24);
}
std::uint16_t le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(std::uint8_t(s[at]) | (std::uint8_t(s[at + 1]) << 8));
}

PngInfo png_info(const std::string& bytes) {
    PngInfo info;
    if (bytes.size() < 33 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return info;
    info.width = be32(bytes, 16);
    info.height = be32(bytes, 20);
    info.bit_depth = std::uint8_t(bytes[24]);
    info.colour_type = std::uint8_t(bytes[25]);
    return info;
}

TEST(Artwork, ImagesHaveTheirSizesInRgba) {
    struct Case {
        std::string bytes;
        std::uint32_t size;
        const char* name;
    };
    std::vector<Case> cases = {{find_asset("/logo.png").value_or(""), 256, "logo.png"},
                               {find_asset("/icon.png").value_or(""), 512, "icon.png"},
                               {test::read_file(PROJECT / "icons/32x32.png"), 32, "32x32.png"},
                               {test::read_file(PROJECT / "icons/128x128.png"), 128, "128x128.png"},
                               {test::read_file(PROJECT / "icons/128x128@2x.png"), 256, "128x128@2x.png"}};
    for (const auto& c : cases) {
        PngInfo info = png_info(c.bytes);
        EXPECT_EQ(info.width, c.size) << c.name;
        EXPECT_EQ(info.height, c.size) << c.name;
        EXPECT_EQ(info.bit_depth, 8) << c.name;
        EXPECT_EQ(info.colour_type, 6) << c.name;  // RGB with alpha
    }
}

TEST(Artwork, IcoHoldsSixSizesWithLogoPngAsThe256Image) {
    std::string ico = test::read_file(PROJECT / "icons/icon.ico");
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(le16(ico, 0), 0);
    EXPECT_EQ(le16(ico, 2), 1);
    ASSERT_EQ(le16(ico, 4), 6);
    std::vector<std::uint32_t> sizes;
    for (int i = 0; i < 6; ++i) {
        std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
        std::uint32_t size = std::uint8_t(ico[entry]) == 0 ? 256 : std::uint8_t(ico[entry]);
        sizes.push_back(size);
        EXPECT_EQ(le16(ico, entry + 6), 32) << size;
        std::string data = ico.substr(le32(ico, entry + 12), le32(ico, entry + 8));
        if (size == 256) {
            EXPECT_EQ(data, find_asset("/logo.png").value_or("")) << "the 256 image is logo.png byte for byte";
        } else {
            ASSERT_GE(data.size(), 40u);
            EXPECT_EQ(le32(data, 0), 40u);     // a DIB header
            EXPECT_EQ(le32(data, 4), size);    // width
            EXPECT_EQ(le32(data, 8), 2 * size);  // height of image and mask
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 256}));
}

TEST(Artwork, IcnsIsWholeAndDesktopEntryNamesTheIdentifier) {
    std::string icns = test::read_file(PROJECT / "icons/icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(icns.substr(0, 4), "icns");
    EXPECT_EQ(be32(icns, 4), icns.size());
    std::string entry = test::read_file(PROJECT / "shell/install/com.varnholt.orvessa.desktop.desktop");
    for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Varnholt Orvessa\n",
                             "\nExec=orvessa-desktop\n", "\nIcon=com.varnholt.orvessa.desktop\n",
                             "\nStartupWMClass=com.varnholt.orvessa.desktop\n"})
        EXPECT_NE(entry.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace orvessa
