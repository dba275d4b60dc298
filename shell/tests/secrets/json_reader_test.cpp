// The reader of secrets.json: its messages and the positions it reports.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "secrets/secrets_file.h"

namespace orvessa {
namespace {

// Chooses which of the two readers gets an input: STORED goes to read_stored_secrets, the outer
// record with version, encrypted and data; SECRETS goes to read_secrets_json, the record of the
// five secrets. The two word their messages differently, so a case has to say which one it is
// meant for.
enum class Record { STORED, SECRETS };

// The reader's verdict on one input: "ok" or its message with the position.
std::string verdict(Record record, std::string_view input) {
    // Only success or the error text survives; the values that were read are dropped here. Tests
    // that care about the values call the readers directly, as ReadsValuesInEitherForm does.
    if (record == Record::STORED) {
        auto stored = read_stored_secrets(input);
        return stored ? "ok" : stored.error();
    }
    auto secrets = read_secrets_json(input);
    return secrets ? "ok" : secrets.error();
}

// The fixture writes each input as a JSON string in which every \u00XX stands for the single byte XX.
std::string fixture_bytes(const std::string& quoted) {
    // The quotes belong to the fixture's notation and not to the input, so they are checked here
    // and left out by the loop below.
    EXPECT_GE(quoted.size(), 2u);
    EXPECT_EQ(quoted.front(), '"');
    EXPECT_EQ(quoted.back(), '"');
    std::string out;
    // Starts after the opening quote and stops before the closing one. Writing the bound as i + 1
    // < size() rather than i < size() - 1 keeps the unsigned arithmetic from wrapping on a text of
    // length zero.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps onto the letter after the backslash, so the loop's own increment later moves past
        // the whole two-character escape.
        char e = quoted[++i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u':
                // At this point i is on the u, so the four hex digits are at i + 1 to i + 4. The
                // first two must be 00, because the notation stands for one byte and not for a
                // code point.
                EXPECT_EQ(quoted.substr(i + 1, 2), "00") << quoted;
                out += static_cast<char>(std::stoi(quoted.substr(i + 3, 2), nullptr, 16));
                i += 4;
                break;
            // A quote, a backslash or a slash after the backslash stands for itself. An unknown
            // escape letter is also kept as it is, without a failure.
            default: out += e;
        }
    }
    return out;
}

// One line of the fixture, decoded. The raw line is kept beside the decoded input because that
// input may hold unprintable bytes; a failure prints the line, which can be searched for in the
// fixture.
struct FixtureCase {
    Record record;
    std::string input;
    std::string expected;
    std::string line;
};

// Turns each line of the form record, tab, quoted input, tab, expected verdict into a case. Blank
// lines and lines that start with # are passed over. The checks are EXPECT and not ASSERT because
// GoogleTest's fatal assertions can only be used in functions that return void; a bad line
// therefore fails the test while the lines after it are still loaded.
std::vector<FixtureCase> load_fixture() {
    // Binary mode keeps the bytes as they are on each system. A carriage return at the end of a
    // line would thus stay in the expected text and make the comparison fail.
    std::ifstream in(std::string(ORVESSA_FIXTURES_DIR) + "/secrets-reader-cases.tsv", std::ios::binary);
    EXPECT_TRUE(in.good()) << "fixture missing";
    std::vector<FixtureCase> cases;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::size_t a = line.find('\t');
        // If there is no tab at all, a is npos and a + 1 wraps to 0. The search then runs over the
        // whole line again and again finds nothing, so the single test of b below covers both
        // missing tabs.
        std::size_t b = line.find('\t', a + 1);
        EXPECT_NE(b, std::string::npos) << line;
        // The expectation above does not leave the function, so the line has to be skipped here
        // before the substr calls use b as a position.
        if (b == std::string::npos) continue;
        std::string record = line.substr(0, a);
        EXPECT_TRUE(record == "stored" || record == "secrets") << line;
        // For the line stored, tab, "x", tab, ok the tabs are at 6 and 10: the input is the 3
        // characters from 7, quotes included, and the verdict starts at 11. The verdict runs to
        // the end of the line, so it may itself contain tabs. A record name other than stored has
        // failed above and is read as SECRETS.
        cases.push_back({record == "stored" ? Record::STORED : Record::SECRETS,
                         fixture_bytes(line.substr(a + 1, b - a - 1)), line.substr(b + 1), line});
    }
    return cases;
}

TEST(SecretsReader, ReferenceCases) {
    auto cases = load_fixture();
    // Without this a fixture with no usable lines would let the loop below pass without checking
    // anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) EXPECT_EQ(verdict(c.record, c.input), c.expected) << c.line;
}

// A case written out in the source. It needs no separate line for failure messages, since the
// input is printed itself.
struct Case {
    Record record;
    std::string input;
    std::string expected;
};

// Beyond the reference cases: wrong types, numbers, strings and escapes, the array forms, skipped values. Positions
// are the byte after the last one consumed (a value of the wrong type is read to its end before it is named, a
// bracket of the wrong kind is only looked at).
TEST(SecretsReader, MessagesAndPositions) {
    // Raw literals hand their backslashes to the reader, so the escapes in them are JSON escapes;
    // ordinary literals are used where the input needs a real tab, line break or invalid byte.
    // Columns count bytes from 1 and start again on each line. In {"version":"1" the wrong string
    // fills columns 12 to 14, so 14 is reported. In the case with "data":["x"] the bracket is at
    // column 38 and 37 is reported. Invalid UTF-8 in a string is reported at the closing quote:
    // the byte 0xFF is at column 39, the message says 40.
    const Case cases[] = {
        // Wrong types: the value is named, a string without its content.
        {Record::STORED, R"({"version":"1","encrypted":true,"data":"x"})",
         "invalid type: string, expected u32 at line 1 column 14"},
        {Record::STORED, R"({"version":true,"encrypted":true,"data":"x"})",
         "invalid type: boolean `true`, expected u32 at line 1 column 15"},
        {Record::STORED, R"({"version":1,"encrypted":5,"data":"x"})",
         "invalid type: integer `5`, expected a boolean at line 1 column 26"},
        {Record::STORED, R"({"version":1,"encrypted":null,"data":"x"})",
         "invalid type: null, expected a boolean at line 1 column 29"},
        {Record::STORED, R"({"version":1,"encrypted":"true","data":"x"})",
         "invalid type: string, expected a boolean at line 1 column 31"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":5})",
         "invalid type: integer `5`, expected a string at line 1 column 38"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":-2.5})",
         "invalid type: floating point `-2.5`, expected a string at line 1 column 41"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":["x"]})",
         "invalid type: sequence, expected a string at line 1 column 37"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":{}})",
         "invalid type: map, expected a string at line 1 column 37"},
        {Record::STORED, "5", "invalid type: integer `5`, expected struct StoredSecrets at line 1 column 1"},
        {Record::STORED, "null", "invalid type: null, expected struct StoredSecrets at line 1 column 4"},
        {Record::STORED, R"("x")", "invalid type: string, expected struct StoredSecrets at line 1 column 3"},
        {Record::SECRETS, R"("s3cr3t")", "invalid type: string, expected struct Secrets at line 1 column 8"},
        // In the record of secrets no value is quoted: a password written as a number is still a password.
        {Record::SECRETS, R"({"jwtSecret":5})", "invalid type: integer, expected a string at line 1 column 14"},
        {Record::SECRETS, R"({"postgresPassword":-123456})",
         "invalid type: integer, expected a string at line 1 column 27"},
        {Record::SECRETS, R"({"cookieSecret":true})", "invalid type: boolean, expected a string at line 1 column 20"},
        {Record::SECRETS, "1.5", "invalid type: floating point, expected struct Secrets at line 1 column 3"},
        // Numbers for the version.
        {Record::STORED, R"({"version":4294967295,"encrypted":true,"data":"x"})", "ok"},
        {Record::STORED, R"({"version":4294967296,"encrypted":true,"data":"x"})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {Record::STORED, R"({"version":-1,"encrypted":true,"data":"x"})",
         "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {Record::STORED, R"({"version":-0,"encrypted":true,"data":"x"})",
         "invalid type: floating point `-0.0`, expected u32 at line 1 column 13"},
        {Record::STORED, R"({"version":1.0,"encrypted":true,"data":"x"})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
        {Record::STORED, R"({"version":1e3,"encrypted":true,"data":"x"})",
         "invalid type: floating point `1000.0`, expected u32 at line 1 column 14"},
        {Record::STORED, R"({"version":1.5E+3,"encrypted":true,"data":"x"})",
         "invalid type: floating point `1500.0`, expected u32 at line 1 column 17"},
        {Record::STORED, R"({"version":5e-324,"encrypted":true,"data":"x"})",
         "invalid type: floating point `5e-324`, expected u32 at line 1 column 17"},
        {Record::STORED, R"({"version":1e17,"encrypted":true,"data":"x"})",
         "invalid type: floating point `1e17`, expected u32 at line 1 column 15"},
        {Record::STORED, R"({"version":0.00001,"encrypted":true,"data":"x"})",
         "invalid type: floating point `0.00001`, expected u32 at line 1 column 18"},
        {Record::STORED, R"({"version":18446744073709551616,"encrypted":true,"data":"x"})",
         "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 31"},
        {Record::STORED, R"({"version":1e-999,"encrypted":true,"data":"x"})",
         "invalid type: floating point `0.0`, expected u32 at line 1 column 17"},
        {Record::STORED, R"({"version":1e999,"encrypted":true,"data":"x"})", "number out of range at line 1 column 16"},
        {Record::STORED, R"({"version":1e99999999999,"encrypted":true,"data":"x"})",
         "number out of range at line 1 column 23"},
        {Record::STORED, R"({"version":01,"encrypted":true,"data":"x"})", "invalid number at line 1 column 13"},
        {Record::STORED, R"({"version":1.,"encrypted":true,"data":"x"})", "invalid number at line 1 column 14"},
        {Record::STORED, R"({"version":1e,"encrypted":true,"data":"x"})", "invalid number at line 1 column 14"},
        {Record::STORED, R"({"version":-,"encrypted":true,"data":"x"})", "invalid number at line 1 column 13"},
        {Record::STORED, R"({"version":+1,"encrypted":true,"data":"x"})", "expected value at line 1 column 12"},
        {Record::STORED, R"({"version":1.)", "EOF while parsing a value at line 1 column 13"},
        // Object syntax.
        {Record::STORED, R"({"version" 1})", "expected `:` at line 1 column 12"},
        {Record::STORED, R"({"version")", "EOF while parsing an object at line 1 column 10"},
        {Record::STORED, R"({"version":1 "encrypted":true})", "expected `,` or `}` at line 1 column 14"},
        {Record::STORED, R"({1:2})", "key must be a string at line 1 column 2"},
        {Record::STORED, R"({,})", "key must be a string at line 1 column 2"},
        {Record::STORED, R"({"version":1,)", "EOF while parsing a value at line 1 column 13"},
        {Record::STORED, R"({"version":)", "EOF while parsing a value at line 1 column 11"},
        {Record::STORED, R"({"version":1,"encrypted":fals)", "EOF while parsing a value at line 1 column 29"},
        {Record::STORED, "nul", "EOF while parsing a value at line 1 column 3"},
        {Record::STORED, "{\n\"version\":\n  x}", "expected value at line 3 column 3"},
        {Record::STORED, "{\r\n\"version\":1,\r\n\"version\":1}", "duplicate field `version` at line 3 column 9"},
        // A repeated key is refused before its value is read; the position is after the key (and blanks after it).
        {Record::STORED, R"({"version":1,"version" : 1})", "duplicate field `version` at line 1 column 23"},
        // Keys are compared after their escapes are resolved.
        {Record::STORED, R"({"vers\u0069on":1,"encrypted":true,"data":"x"})", "ok"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":"x","Version":1})", "ok"},
        // Strings.
        {Record::STORED, R"({"version":1,"encrypted":true,"data":"a\qb"})", "invalid escape at line 1 column 41"},
        {Record::STORED, "{\"version\":1,\"encrypted\":true,\"data\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 40"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":"\u12"})", "invalid escape at line 1 column 44"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":"\u12)", "EOF while parsing a string at line 1 column 42"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":"\ud800"})",
         "unexpected end of hex escape at line 1 column 45"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":"\ud800\u0041"})",
         "lone leading surrogate in hex escape at line 1 column 50"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":"\udc00"})",
         "lone leading surrogate in hex escape at line 1 column 44"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":"\ud83d\ude00\/\b\f\n\r\t\"\\"})", "ok"},
        {Record::STORED, "{\"version\":1,\"encrypted\":true,\"data\":\"\xff\"}",
         "invalid unicode code point at line 1 column 40"},
        {Record::STORED, "{\"version\":1,\"encrypted\":true,\"data\":\"\xed\xa0\x80\"}",
         "invalid unicode code point at line 1 column 42"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":"x)", "EOF while parsing a string at line 1 column 39"},
        {Record::STORED, R"({"version":1,"encrypted":true,"data":"x\)", "EOF while parsing a string at line 1 column 40"},
        // The array forms: a short array names its length, a long one has trailing characters.
        {Record::STORED, "[]", "invalid length 0, expected struct StoredSecrets with 3 elements at line 1 column 2"},
        {Record::STORED, "[1,true]",
         "invalid length 2, expected struct StoredSecrets with 3 elements at line 1 column 8"},
        {Record::STORED, R"([1,true,"x",5])", "trailing characters at line 1 column 13"},
        {Record::STORED, R"([1,true,"x",])", "trailing comma at line 1 column 13"},
        {Record::STORED, R"([1,true,])", "trailing comma at line 1 column 9"},
        {Record::STORED, R"([1,true,"x")", "EOF while parsing a list at line 1 column 11"},
        {Record::STORED, R"([1,true,"x" 5])", "trailing characters at line 1 column 13"},
        {Record::STORED, R"([1 true])", "expected `,` or `]` at line 1 column 4"},
        {Record::STORED, R"([,1])", "expected value at line 1 column 2"},
        {Record::STORED, R"( [ 1 , true , "x" ] )", "ok"},
        {Record::SECRETS, R"(["a","b","c","d"])",
         "invalid length 4, expected struct Secrets with 5 elements at line 1 column 17"},
        {Record::SECRETS, R"(["a","b","c","d",5])", "invalid type: integer, expected a string at line 1 column 18"},
        // Values of unknown keys are skipped whatever their shape, and checked only for their syntax.
        {Record::STORED,
         R"({"x":{"a":[{},[],[[{"b":null}]],-1.5e+3,"\ud800",false]},"version":1,"encrypted":true,"data":"x"})", "ok"},
        {Record::STORED, R"({"x":[1,],"version":1})", "expected value at line 1 column 9"},
        {Record::STORED, R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
        {Record::STORED, R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        {Record::STORED, R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {Record::STORED, R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
        {Record::STORED, R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
        {Record::STORED, R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        {Record::STORED, R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
        {Record::STORED, R"({"x":01})", "invalid number at line 1 column 7"},
        {Record::STORED, R"({"x":1.})", "invalid number at line 1 column 8"},
        {Record::STORED, R"({"x":-})", "invalid number at line 1 column 7"},
        {Record::STORED, R"({"x":"\x"})", "invalid escape at line 1 column 8"},
        {Record::STORED, "{\"x\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {Record::STORED, "{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
    };
    // The whole verdict is compared, position included, so a change in how far the reader consumes
    // its input shows up here even when the wording stays the same. A mismatch does not stop the
    // loop, and one run lists every case that differs.
    for (const auto& c : cases) EXPECT_EQ(verdict(c.record, c.input), c.expected) << c.input;
}

// Unknown values are walked without recursion: a deep one is an ordinary error, not a crashed stack.
TEST(SecretsReader, DeepUnknownValues) {
    // Deep enough that a reader using one stack frame per bracket would be expected to exhaust an
    // ordinary thread stack.
    const std::size_t depth = 1'000'000;
    std::string open = R"({"x":)" + std::string(depth, '[');
    // The input is a single line consumed to its end, so the column equals its length: 5 bytes for
    // {"x": and 1,000,000 brackets give 1000005.
    EXPECT_EQ(verdict(Record::STORED, open), "EOF while parsing a list at line 1 column " +
                                                 std::to_string(open.size()));
    // As many closing brackets as opening ones, followed by the known fields. The verdict is ok
    // only if the reader finds its way back to the outer object after the skipped value and still
    // picks up all three fields there.
    std::string closed = open + std::string(depth, ']') + R"(,"version":1,"encrypted":true,"data":"x"})";
    EXPECT_EQ(verdict(Record::STORED, closed), "ok");
}

TEST(SecretsReader, ReadsValuesInEitherForm) {
    // The keys are in another order than the writer's and blanks surround the object; neither may
    // matter. The version is 7 to show that the reader passes on the number it finds and does not
    // insist on the 1 that stored_secrets_json writes.
    auto object = read_stored_secrets(R"( {"data":"a\"b","encrypted":false,"version":7} )");
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(object->version, 7u);
    EXPECT_FALSE(object->encrypted);
    // The escape is resolved: the value is the three characters a, quote, b.
    EXPECT_EQ(object->data, "a\"b");

    // In the array form position alone decides which secret a value becomes, so each element
    // differs and a swapped pair would be noticed. The order is the one in which secrets_json
    // writes its keys.
    auto array = read_secrets_json(R"(["1","2","3","4","\u00e9"])");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->jwt_secret, "1");
    EXPECT_EQ(array->cookie_secret, "2");
    EXPECT_EQ(array->app_encryption_secret, "3");
    EXPECT_EQ(array->next_auth_secret, "4");
    EXPECT_EQ(array->postgres_password, "\xc3\xa9");
}

// What is written is compact, in the fixed key order, and reads back to the same values whatever they hold.
TEST(SecretsWriter, CompactInFixedOrderAndReadsBack) {
    // Filled by position, so this line also relies on the order in which Secrets declares its
    // members. Reordering them would put the letters under other keys and fail the comparison
    // below.
    Secrets plain{"a", "b", "c", "d", "e"};
    EXPECT_EQ(secrets_json(plain),
              R"({"jwtSecret":"a","cookieSecret":"b","appEncryptionSecret":"c","nextAuthSecret":"d",)"
              R"("postgresPassword":"e"})");
    EXPECT_EQ(stored_secrets_json("\x01\x02\x03"), R"({"version":1,"encrypted":true,"data":"AQID"})");

    // Between them the values cover what a writer can get wrong: quote, backslash and slash,
    // control bytes with and without a short escape, the byte 0x7F, two-byte and four-byte UTF-8,
    // a lone blank, and a brace that must not be taken for the end of the object. The explicit
    // length 9 is the full count of characters in the first literal.
    Secrets awkward{std::string("q\"b\\s/\x01\x1f\x7f", 9), "\n\r\t\b\f", "\xc3\xa9\xf0\x9f\x98\x80", " ", "}"};
    // Writer and reader are checked against each other here, so the exact choice of escapes is
    // left open; only the values have to survive. A control byte written without an escape would
    // already fail, because the reader refuses it inside a string.
    auto back = read_secrets_json(secrets_json(awkward));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->jwt_secret, awkward.jwt_secret);
    EXPECT_EQ(back->cookie_secret, awkward.cookie_secret);
    EXPECT_EQ(back->app_encryption_secret, awkward.app_encryption_secret);
    EXPECT_EQ(back->next_auth_secret, awkward.next_auth_secret);
    EXPECT_EQ(back->postgres_password, awkward.postgres_password);
    // cookie_secret starts with a line break, so this holds only if the writer escapes it and also
    // puts none between the fields: the record stays on one line.
    EXPECT_EQ(secrets_json(awkward).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace orvessa
