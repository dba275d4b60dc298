#pragma once
// A small strict JSON reader for fixed records (the shape of secrets.json), with messages that say what went wrong
// and where: "{message} at line {line} column {column}". Lines count line feeds from 1; the column is the 1-based
// byte offset, within its line, of the last byte consumed when reading stopped (0 when none of the line was).
//
// A record is an object with the record's keys (others are skipped, a repeated one is refused) or an array of its
// values in field order. Whitespace may surround the document; anything else after it is refused. String contents
// never appear in a message, as a string in the wrong place may be a secret.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

namespace orvessa {

enum class JsonFieldKind { U32, BOOLEAN, STRING };

struct JsonField {
    std::string_view key;
    JsonFieldKind kind;
};

struct JsonRecordShape {
    std::string_view name;  // in messages: "expected struct {name}"
    std::span<const JsonField> fields;
    // Whether a number or boolean in the wrong place is quoted in the message ("integer `5`") or only named
    // ("integer"): a record of secrets quotes nothing, as a value in the wrong place may still be one of them.
    bool quote_values = true;
};

// One value per field; the member that matches the field's kind is set.
struct JsonFieldValue {
    std::uint32_t number = 0;
    bool flag = false;
    std::string text;
};

// Reads the whole document as one record. Every field is required.
Expected<std::vector<JsonFieldValue>> read_json_record(std::string_view document, const JsonRecordShape& shape);

// Appends text as a compact JSON string: quote, backslash and control characters escaped, all else as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace orvessa
