// JSON reading with the system's diagnostics, typed record decoding, and writing.
//
// Values are nlohmann/json values. The reader is ours because the messages and the
// positions it reports ("expected value at line 1 column 1", "missing field `x`") are
// part of what the programs print.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace json {

using Value = nlohmann::json;                // objects keep keys sorted
using OrderedValue = nlohmann::ordered_json;  // objects keep insertion order

struct Error {
    std::string message;
    std::size_t line = 0;  // 0: the error has no position
    std::size_t column = 0;

    bool has_position() const { return line != 0; }
    // "{message} at line {L} column {C}", or the message alone.
    std::string to_string() const;
};

template <class T>
using Result = bkf::Result<T, Error>;
using Status = bkf::Result<void, Error>;

// Parses one JSON text (white space around it allowed) into a value.
Result<Value> parse(std::string_view text);

// The entries of one top-level object: each key with the raw text of its value, a later
// duplicate replacing an earlier one. Values are only skipped, with no depth limit and
// no check of what their escapes stand for, so a value matters only once it is parsed;
// a key the reader cannot decode names no entry. Fails when the text is not one
// well-formed object.
using Members = std::map<std::string, std::string_view, std::less<>>;
Result<Members> members(std::string_view text);

class Decoder;

// One field of a record: its key, whether its absence is an error, and how to read
// its value into the record.
template <class T>
struct Field {
    const char* name;
    bool required;
    std::function<Status(Decoder&, T&)> read;
};

// Reads typed values straight from text, reporting faults where the reader stood.
class Decoder {
public:
    // `known_utf8`: the whole text was already checked, so strings need no second check.
    explicit Decoder(std::string_view text, bool known_utf8 = false) : s_(text), known_utf8_(known_utf8) {}

    Status string(std::string& out);
    Status boolean(bool& out);
    Status i64(std::int64_t& out);
    Status u64(std::uint64_t& out);
    Status u16(std::uint16_t& out);
    // null reads as nothing; anything else through `inner`.
    Status optional(const std::function<Status(Decoder&)>& inner, bool& present);
    Status optional_i64(std::optional<std::int64_t>& out);
    Status optional_string(std::optional<std::string>& out);
    Status optional_bool(std::optional<bool>& out);
    Status any(Value& out);
    Status ignore();

    template <class T>
    Status sequence(std::vector<T>& out, const std::function<Status(Decoder&, T&)>& element) {
        return sequence_impl([&](Decoder& d) -> Status {
            T item{};
            BKF_TRY(element(d, item));
            out.push_back(std::move(item));
            return Status{};
        });
    }

    // A record: an object with the fields' keys, or an array of their values in order.
    template <class T>
    Status record(T& out, std::string_view name, std::span<const Field<T>> fields) {
        return record_impl(
            name, fields.size(), [&](std::size_t i) { return std::string_view(fields[i].name); },
            [&](std::size_t i) { return fields[i].required; },
            [&](Decoder& d, std::size_t i) { return fields[i].read(d, out); });
    }

    // Only white space may follow the value.
    Status end();

private:
    friend struct DecoderAccess;
    using ElementFn = std::function<Status(Decoder&)>;
    using FieldFn = std::function<Status(Decoder&, std::size_t)>;

    Status sequence_impl(const ElementFn& element);
    Status record_impl(std::string_view name, std::size_t count,
                       const std::function<std::string_view(std::size_t)>& name_at,
                       const std::function<bool(std::size_t)>& required_at, const FieldFn& read);

    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_depth_ = 128;
    bool known_utf8_ = false;
};

// Decodes a whole text: the value, then nothing but white space.
template <class T>
Result<T> decode(std::string_view text, const std::function<Status(Decoder&, T&)>& read, bool known_utf8 = false) {
    Decoder d(text, known_utf8);
    T out{};
    BKF_TRY(read(d, out));
    BKF_TRY(d.end());
    return out;
}

// Compact form: no white space; strings escaped as the system writes them.
std::string write(const Value& v);
std::string write(const OrderedValue& v);
// A string in double quotes with the system's escapes.
std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// How a floating-point number is shown in messages ("1.0", "1e20", "0.001").
std::string format_float(double v);

// How an already-parsed value is named in "invalid type" messages, in the reader's
// words: "null", "boolean `true`", "integer `5`", "string \"text\"", "sequence", "map".
std::string describe(const Value& v);

}  // namespace json
