// The JSON reader and typed record decoding on arbitrary bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fuzz_args.hpp"

namespace {

// Runs the same bytes through the parser, the splitter into members, the typed decoder and a bare
// Decoder, and traps when their answers disagree. A parsed value must survive being written and
// parsed again, and an object's raw entries must parse to the values found in the whole.
// read_record and read_item are field tables that lead the decoder through its typed readers,
// recursing through children. Decoded records are thrown away: only the errors are checked there.
struct Item {
    std::string name;
    bool on = false;
};

// Uses every kind of field the decoder offers, and nests itself.
struct Record {
    std::string text;
    bool flag = false;
    std::int64_t signed_number = 0;
    std::uint64_t unsigned_number = 0;
    std::uint16_t port = 0;
    std::optional<std::int64_t> maybe_number;
    std::optional<std::string> maybe_text;
    std::optional<bool> maybe_flag;
    // Handed to the decoder together with port2, since a plain 0 in port2 could not tell a given
    // zero from no value.
    bool has_port2 = false;
    std::uint16_t port2 = 0;
    json::Value anything;
    std::vector<Item> items;
    // std::vector may name Record while it is still incomplete, which is what lets the type hold
    // itself.
    std::vector<Record> children;
};

json::Status read_item(json::Decoder& d, Item& out) {
    static const json::Field<Item> fields[] = {
        {"name", true, [](json::Decoder& dd, Item& x) { return dd.string(x.name); }},
        {"on", false, [](json::Decoder& dd, Item& x) { return dd.boolean(x.on); }},
    };
    return d.record<Item>(out, "Item", fields);
}

json::Status read_record(json::Decoder& d, Record& out) {
    // Built on the first call and shared by later and nested ones; the lambdas capture nothing, so
    // no call leaves state in it.
    static const json::Field<Record> fields[] = {
        {"text", true, [](json::Decoder& dd, Record& x) { return dd.string(x.text); }},
        {"flag", false, [](json::Decoder& dd, Record& x) { return dd.boolean(x.flag); }},
        {"i", false, [](json::Decoder& dd, Record& x) { return dd.i64(x.signed_number); }},
        {"u", false, [](json::Decoder& dd, Record& x) { return dd.u64(x.unsigned_number); }},
        {"port", false, [](json::Decoder& dd, Record& x) { return dd.u16(x.port); }},
        {"oi", false, [](json::Decoder& dd, Record& x) { return dd.optional_i64(x.maybe_number); }},
        {"os", false, [](json::Decoder& dd, Record& x) { return dd.optional_string(x.maybe_text); }},
        {"ob", false, [](json::Decoder& dd, Record& x) { return dd.optional_bool(x.maybe_flag); }},
        {"port2", false,
         [](json::Decoder& dd, Record& x) {
             return dd.optional([&](json::Decoder& inner) { return inner.u16(x.port2); }, x.has_port2);
         }},
        {"any", false, [](json::Decoder& dd, Record& x) { return dd.any(x.anything); }},
        {"items", false, [](json::Decoder& dd, Record& x) { return dd.sequence<Item>(x.items, read_item); }},
        {"children", false,
         [](json::Decoder& dd, Record& x) { return dd.sequence<Record>(x.children, read_record); }},
    };
    return d.record<Record>(out, "Record", fields);
}

void expect_positioned_error(const json::Error& e) {
    FUZZ_CHECK(!e.message.empty());
    FUZZ_CHECK(e.has_position());
    (void)e.to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The explicit size keeps NUL bytes as part of the input instead of ending it.
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // A parsed value written out reads back as the same value.
    if (auto v = json::parse(text)) {
        const std::string written = json::write(*v);
        auto again = json::parse(written);
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(*again == *v);
        // Comparing the text as well catches a difference that == on the values would not see.
        FUZZ_CHECK(json::write(*again) == written);
    } else {
        expect_positioned_error(v.error());
    }

    // An object splits into its entries whatever they hold; a readable one's entries read
    // back, one by one, as its parsed values.
    if (auto m = json::members(text)) {
        for (const auto& [key, raw] : *m) (void)json::parse(raw);
    }
    if (auto v = json::parse(text); v && v->is_object()) {
        auto m = json::members(text);
        FUZZ_CHECK(m.ok());
        // The loop below only looks up what members returned, so a dropped entry would pass
        // without this count: {"a":1,"b":2} must give 2 on both sides.
        FUZZ_CHECK(m->size() == v->size());
        for (const auto& [key, raw] : *m) {
            auto item = json::parse(raw);
            FUZZ_CHECK(item.ok() && v->contains(key) && *item == v->at(key));
        }
    }

    if (auto r = json::decode<Record>(text, read_record); !r) expect_positioned_error(r.error());
    // Takes an array at the top level, where the call above starts from a single record.
    if (auto r = json::decode<std::vector<Record>>(
            text, [](json::Decoder& d, std::vector<Record>& out) { return d.sequence<Record>(out, read_record); });
        !r) {
        expect_positioned_error(r.error());
    }
    json::Decoder skipper(text);
    // The end is tested only after a skipped value; either outcome is accepted.
    if (skipper.ignore().ok()) (void)skipper.end();
    return 0;
}
