/*
 * Pins down which commands a page may call, from which window and origin, and with which
 * arguments. The first tests hold the grant table to fixed counts and put each grant through the
 * decision function, which weighs window label, origin and, for the two shell commands, the
 * target. The next group checks that the command tables and the grants match each other, then
 * feeds the argument reader values of every JSON kind and compares the exact error texts. The last
 * ones try the execute scope, the rule for opened addresses and the window patterns on near
 * misses. Many checks compare addresses as well as contents, so the lookups must return the
 * table's own entries and not copies.
 */
#include "core/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

namespace perm = client::permissions;
using perm::ExecuteTarget;
using perm::OpenTarget;

// Names are compared whole, so a suffix, a trailing blank or a detour through ".." makes a
// different program.
constexpr std::string_view kHelper = "binaries/bkf-redeem-helper";

// Takes the text between the colon and the bar: in "plugin:window|show" they stand at 6 and 13, so
// 6 characters from position 7 give "window". Without a bar the length is huge and substr cuts it
// to the rest of the text.
std::string group_of(std::string_view command) {
    auto colon = command.find(':');
    auto bar = command.find('|');
    return std::string(command.substr(colon + 1, bar - colon - 1));
}

TEST(Permissions, TableGrantsEachGroupItsCommandsToWindowMainOnLocalContent) {
    // The counts add up to the 105 checked at the end. A new grant therefore fails here until both
    // its group and the total are raised on purpose.
    const std::map<std::string, int> want = {
        {"app", 8},   {"event", 4},     {"window", 32}, {"webview", 4},    {"image", 5},
        {"menu", 22}, {"path", 8},      {"resources", 1}, {"tray", 12},    {"autostart", 3},
        {"deep-link", 1}, {"dialog", 3}, {"shell", 2},
    };
    std::map<std::string, int> got;
    std::string previous;
    // Bound by reference because the address of each entry is compared with what find_grant
    // returns; a copy would never match.
    for (const auto& g : perm::grants()) {
        ASSERT_TRUE(g.command.starts_with("plugin:")) << g.command;
        ++got[group_of(g.command)];
        // Strictly less, so this demands ascending order and also rules out duplicates. The first
        // command is compared with the empty string.
        EXPECT_LT(previous, g.command) << "order";
        previous = g.command;
        ASSERT_EQ(g.windows.size(), 1u) << g.command;
        EXPECT_EQ(g.windows[0], "main") << g.command;
        EXPECT_TRUE(g.webviews.empty()) << g.command;
        EXPECT_EQ(g.context, perm::Context::Local) << g.command;
        // A scope belongs to the execute command and to no other grant, so the two sides must be
        // true or false together.
        EXPECT_EQ(g.scope_id.has_value(), g.command == perm::kShellExecute) << g.command;
        EXPECT_EQ(perm::find_grant(g.command), &g);
    }
    // Comparing whole maps also catches a group that is missing or that nobody expected, which
    // checking single counts would miss.
    EXPECT_EQ(got, want);
    EXPECT_EQ(perm::grants().size(), 105u);
}

TEST(Permissions, ExecuteScopeAllowsOnlyTheShippedHelper) {
    const auto* g = perm::find_grant(perm::kShellExecute);
    // The ASSERT forms stop the test here, since the lines below dereference the pointer.
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->scope_id, std::optional<std::uint64_t>(1));
    const auto* scope = perm::find_scope(1);
    ASSERT_NE(scope, nullptr);
    // One allowed entry, no denied one and a single scope in all: a second entry anywhere would
    // widen what the page can start.
    ASSERT_EQ(scope->allow.size(), 1u);
    EXPECT_EQ(scope->allow[0].name, kHelper);
    EXPECT_TRUE(scope->allow[0].sidecar);
    EXPECT_TRUE(scope->allow[0].any_args);
    EXPECT_TRUE(scope->deny.empty());
    EXPECT_EQ(perm::command_scopes().size(), 1u);
}

TEST(Permissions, GrantedCommandsNeedWindowMainAndLocalContent) {
    const std::vector<std::string> no_args;
    for (const auto& g : perm::grants()) {
        // Only execute and open are given something to check; every other command goes through
        // with the default target. Both samples are acceptable ones, so the refusals below can
        // come only from the window or the origin.
        perm::Target target;
        if (g.command == perm::kShellExecute) target = ExecuteTarget{kHelper, true, no_args};
        if (g.command == perm::kShellOpen) target = OpenTarget{"https://example.org"};

        EXPECT_TRUE(perm::decide(g.command, "main", true, target).ok()) << g.command;
        // The labels differ from "main" by case, by one character more or less, or are empty, so a
        // comparison by prefix or without regard to case would be caught.
        for (std::string_view label : {"other", "Main", "main2", "mai", ""}) {
            auto r = perm::decide(g.command, label, true, target);
            ASSERT_FALSE(r.ok()) << g.command << " in " << label;
            EXPECT_EQ(r.error(),
                      std::string(g.command) + " not allowed in window \"" + std::string(label) + "\"");
        }
        // The window is right here, which leaves the origin as the only reason to refuse.
        auto remote = perm::decide(g.command, "main", false, target);
        ASSERT_FALSE(remote.ok()) << g.command;
        EXPECT_EQ(remote.error(), std::string(g.command) + " not allowed for content from another origin");
    }
}

// Some names are simply not granted, others miss a granted one by a blank, a capital or the
// missing prefix. The name is echoed as it came, so even the empty one gives a message, which then
// starts with a blank.
TEST(Permissions, CommandsOutsideTheTableAreRefused) {
    for (std::string_view command :
         {"plugin:window|set_size", "plugin:window|set_title", "plugin:fs|read_file",
          "plugin:window|show ", "plugin:Window|show", "window|show", "show", ""}) {
        auto r = perm::decide(command, "main", true);
        ASSERT_FALSE(r.ok()) << command;
        EXPECT_EQ(r.error(), std::string(command) + " not allowed: not granted to the page");
    }
}

TEST(Permissions, OwnCommandsNeedNoGrantButStayLocal) {
    const std::vector<std::string> want = {"is_paired",      "start_sync_engine", "pair",
                                           "share_folder",   "unshare_folder",    "refresh_status",
                                           "open_url",       "ssh_test",          "run_install",
                                           "invite_teammate"};
    // Equal size, together with the loop finding each distinct name, makes the two sets the same
    // without depending on their order.
    ASSERT_EQ(perm::own_commands().size(), want.size());
    for (const auto& c : want) {
        EXPECT_TRUE(perm::is_own_command(c)) << c;
        EXPECT_EQ(perm::find_grant(c), nullptr) << c;
        EXPECT_TRUE(perm::decide(c, "main", true).ok()) << c;
        // Unlike a granted command, an own command is not tied to a window: the label "other"
        // passes, and only the origin can refuse it.
        EXPECT_TRUE(perm::decide(c, "other", true).ok()) << c;
        auto remote = perm::decide(c, "main", false);
        ASSERT_FALSE(remote.ok()) << c;
        EXPECT_EQ(remote.error(), c + " not allowed for content from another origin");
    }
    // Lookup is by exact name, with no folding of case and no trimming.
    EXPECT_FALSE(perm::is_own_command("Pair"));
    EXPECT_FALSE(perm::is_own_command("pair "));
}

// Granting and handling cannot drift: a granted command is answered by exactly one entry
// or deliberately not offered, and every entry is granted or one of the program's own.
TEST(CommandTable, EveryGrantIsHandledOnceOrNotOfferedAndEveryEntryIsGranted) {
    std::map<std::string, int> entries;
    // Both tables are counted in one map, so a name that stands in each of them shows up as 2,
    // just like one repeated within a table.
    for (const auto& c : perm::kOwnCommands) ++entries[std::string(c.name)];
    for (const auto& c : perm::kFacilityCommands) ++entries[std::string(c.name)];
    for (const auto& [name, count] : entries) EXPECT_EQ(count, 1) << name << " has more than one entry";

    int offered = 0;
    for (const auto& g : perm::grants()) {
        const std::string name(g.command);
        // Offered grants need an entry and the rest must have none, so adding a handler and
        // marking its command as offered have to happen together.
        if (perm::is_offered(g.command)) {
            ++offered;
            EXPECT_EQ(entries.count(name), 1u) << name << " is granted and offered but has no entry";
        } else {
            EXPECT_EQ(entries.count(name), 0u) << name << " is not offered but has an entry";
        }
    }
    // Every offered grant has an entry by now. With equal numbers, no facility entry is left over
    // that belongs to a command not offered.
    EXPECT_EQ(offered, static_cast<int>(std::size(perm::kFacilityCommands)));
    for (const auto& c : perm::kFacilityCommands) {
        EXPECT_NE(perm::find_grant(c.name), nullptr) << c.name << " has an entry but no grant";
        // The address is compared, so find_command must hand out the entry in the table itself.
        EXPECT_EQ(perm::find_command(c.name), &c);
    }
    for (const auto& c : perm::kOwnCommands) {
        EXPECT_EQ(perm::find_grant(c.name), nullptr) << c.name;
        EXPECT_EQ(perm::find_command(c.name), &c);
    }
    // Not offered means refused, never read as another command.
    for (std::string_view name : {"plugin:menu|popup", "plugin:tray|create", "Pair", "pair ", "ssh", ""})
        EXPECT_EQ(perm::find_command(name), nullptr) << name;
}

// A value every argument of the type takes.
json::Value valid(const perm::Arg& a) {
    // There is no default label, so a compiler can warn when a new type has no case here. The null
    // below is what such a type would get.
    switch (a.type) {
        case perm::ArgType::String: return "text";
        case perm::ArgType::Boolean: return true;
        case perm::ArgType::Number: return 1.5;
        case perm::ArgType::Object: return json::Value::object();
        case perm::ArgType::Strings: return json::Value::array({"a", "b"});
        case perm::ArgType::Any: return 1;
        // The sample has the shape of `auth`, already in the form the reader keeps, so it comes
        // back unchanged from read_args.
        case perm::ArgType::Own: return json::Value{{"kind", "password"}, {"secret", "pw"}};
    }
    return nullptr;
}

// Fills in optional arguments too. The tests start from this full set and spoil one key at a time,
// so a failure can be pinned on that key.
json::Value complete(const perm::CommandSpec& c) {
    json::Value args = json::Value::object();
    for (const auto& a : c.args) args[std::string(a.key)] = valid(a);
    return args;
}

// Builds the full text of an argument error, for example "invalid args `link` for command `pair`:
// " followed by the reason.
std::string refusal(std::string_view command, std::string_view key, const std::string& why) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + why;
}

TEST(CommandTable, ArgumentsAreReadOnlyWithTheirType) {
    // Every kind of JSON value, with the borderline ones: empty string, array and object, a list
    // of numbers, and a list with a null among its strings, which must not pass as a list of
    // strings.
    const json::Value kinds[] = {nullptr, false, 0, -7, 2.5, "", "x", json::Value::array(),
                                 json::Value::array({1}), json::Value::array({"a", nullptr}),
                                 json::Value::array({"a", "b"}), json::Value::object(), json::Value{{"k", "v"}}};
    auto check_all = [&](std::span<const perm::CommandSpec> table) {
        for (const auto& c : table) {
            // The untouched set must be read back equal, otherwise the refusals below would say
            // nothing about the one changed key.
            auto whole = perm::read_args(c, complete(c).dump());
            ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error();
            EXPECT_EQ(*whole, complete(c)) << c.name;
            for (const auto& a : c.args) {
                const std::string key(a.key), name(c.name);
                for (const auto& kind : kinds) {
                    // A fresh full set for each value, so no earlier change is carried along.
                    json::Value args = complete(c);
                    args[key] = kind;
                    // Null counts as absent only for an optional argument. For a required one it
                    // is a value like any other and has to fit the type; type Any takes it.
                    const bool absent = kind.is_null() && !a.required;
                    // Works out the expected verdict independently of read_args. An argument with
                    // its own reader is judged by that reader from the JSON text. The empty array
                    // fits Strings, because all_of holds for an empty range.
                    bool fits = absent || a.type == perm::ArgType::Any ||
                                (a.type == perm::ArgType::Own && a.reader(kind.dump()).ok()) ||
                                (a.type == perm::ArgType::String && kind.is_string()) ||
                                (a.type == perm::ArgType::Boolean && kind.is_boolean()) ||
                                (a.type == perm::ArgType::Number && kind.is_number()) ||
                                (a.type == perm::ArgType::Object && kind.is_object()) ||
                                (a.type == perm::ArgType::Strings && kind.is_array() &&
                                 std::all_of(kind.begin(), kind.end(), [](const auto& e) { return e.is_string(); }));
                    auto r = perm::read_args(c, args.dump());
                    EXPECT_EQ(r.ok(), fits) << name << " " << key << "=" << kind.dump();
                    if (r.ok()) {
                        // null for an optional argument is no argument at all
                        EXPECT_EQ(r->contains(key), !absent) << name << " " << key << "=" << kind.dump();
                    } else if (a.type == perm::ArgType::Own) {
                        // With its own reader, the reader's text is the reason word for word; the
                        // built-in types are checked below only up to "expected ", since the rest
                        // depends on the type.
                        EXPECT_EQ(r.error(), refusal(name, key, a.reader(kind.dump()).error()));
                    } else {
                        EXPECT_TRUE(r.error().starts_with(refusal(name, key, "invalid type: expected "))) << r.error();
                    }
                }
                // Leaving a key out differs from giving it null: for a required argument the
                // reason is then the missing key and not a wrong type.
                json::Value without = complete(c);
                without.erase(key);
                auto r = perm::read_args(c, without.dump());
                EXPECT_EQ(r.ok(), !a.required) << name << " without " << key;
                if (!r.ok()) {
                    EXPECT_EQ(r.error(), refusal(name, key, "command " + name + " missing required key " + key));
                }
            }
        }
    };
    // One check serves both tables, so a command added to either is covered without a test of its
    // own.
    check_all(perm::kOwnCommands);
    check_all(perm::kFacilityCommands);

    // The texts the page sees, and keys nobody reads are let be.
    const auto* pair = perm::find_command("pair");
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(perm::read_args(*pair, R"({"link":1})").error(),
              "invalid args `link` for command `pair`: invalid type: expected a string");
    EXPECT_EQ(perm::read_args(*pair, "{}").error(),
              "invalid args `link` for command `pair`: command pair missing required key link");
    // Only keys in the command's table reach the result, so the handler never sees "other".
    EXPECT_EQ(*perm::read_args(*pair, R"({"link":"l","other":null})"), json::Value({{"link", "l"}}));
    const auto* open = perm::find_command("plugin:dialog|open");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(perm::read_args(*open, R"({"multiple":1})").error(),
              "invalid args `multiple` for command `plugin:dialog|open`: invalid type: expected a boolean");
    // Arguments that are not one object hold no keys.
    for (const char* text : {"5", "\"text\"", "null", "[1,2]", "", "{\"link\":\"l\"", "{\"link\":\"l\"} {}"})
        EXPECT_EQ(perm::read_args(*pair, text).error(),
                  "invalid args `link` for command `pair`: command pair missing required key link")
            << text;
}

// `auth` reaches the installer's reader whatever its JSON type, after host and user and
// before lang or name; the page gets the reader's text inside the argument error.
TEST(CommandTable, AuthIsReadByItsOwnReaderInTheBoxCommandsOrder) {
    struct Case {
        const char* auth;   // JSON text; nullptr: absent
        const char* error;  // the reader's text; nullptr: taken
    };
    // Two shapes are taken: an object with named fields, or an array of exactly two read as kind,
    // then secret. Extra object fields such as "port" are ignored, while a third array element is
    // an error. A wrong type is reported before a missing field, so {"kind":5} complains about the
    // 5 and not about the absent secret.
    const Case cases[] = {
        {R"({"kind":"password","secret":"s","port":2222})", nullptr},
        {R"(["key","/home/u/.ssh/id"])", nullptr},
        {R"(["password","x"])", nullptr},
        {R"({"kind":"Password","secret":"s"})", nullptr},  // the kind is looked at once connected
        {R"({"secret":"s"})", "missing field `kind`"},
        {R"({"kind":"password"})", "missing field `secret`"},
        {R"({"kind":5,"secret":"s"})", "invalid type: integer `5`, expected a string"},
        {R"({"kind":5})", "invalid type: integer `5`, expected a string"},
        {R"([])", "invalid length 0, expected struct Auth with 2 elements"},
        {R"(["key"])", "invalid length 1, expected struct Auth with 2 elements"},
        {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
        {R"([5,"x"])", "invalid type: integer `5`, expected a string"},
        {R"(["key",true])", "invalid type: boolean `true`, expected a string"},
        {R"("x")", "invalid type: string \"x\", expected struct Auth"},
        {R"(null)", "invalid type: null, expected struct Auth"},
        {R"(5)", "invalid type: integer `5`, expected struct Auth"},
        {R"(1.5)", "invalid type: floating point `1.5`, expected struct Auth"},
        {R"(true)", "invalid type: boolean `true`, expected struct Auth"},
    };
    for (const char* command : {"ssh_test", "run_install", "invite_teammate"}) {
        const auto* spec = perm::find_command(command);
        ASSERT_NE(spec, nullptr);
        for (const auto& c : cases) {
            // One text suits all three commands because keys a command does not read are ignored:
            // ssh_test passes over both lang and name.
            const std::string args = std::string(R"({"host":"h","user":"u","lang":"en","name":"n","auth":)") + c.auth + "}";
            auto r = perm::read_args(*spec, args);
            if (c.error == nullptr) {
                ASSERT_TRUE(r.ok()) << command << " " << c.auth << ": " << r.error();
                // What is kept is what the reader read, in one form.
                auto read = installer::read_auth(c.auth);
                ASSERT_TRUE(read.ok()) << c.auth;
                // Either shape ends up as the same object: ["password","x"] is kept as kind
                // "password" and secret "x", and the "port" of the first case is gone. Code behind
                // read_args has one form to handle.
                EXPECT_EQ(r->at("auth"), json::Value({{"kind", read->kind}, {"secret", read->secret}}))
                    << command << " " << c.auth;
            } else {
                ASSERT_FALSE(r.ok()) << command << " " << c.auth;
                EXPECT_EQ(r.error(), refusal(command, "auth", c.error)) << c.auth;
            }
        }
    }

    // host, user, auth, then lang or name: the first that fails is the answer.
    struct Order {
        const char* command;
        const char* args;
        const char* key;
        std::string why;
    };
    // Most rows hold two faults, and the expected key tells which was met first. In the second,
    // auth lacks its kind and lang is a number, and the answer is about auth. In the sixth, host
    // is missing and auth is 5, and the answer is about host. The order of the arguments in the
    // table decides, not their order in the text.
    const Order order[] = {
        {"run_install", R"({"host":"h","user":"u","auth":{"secret":"s"}})", "auth", "missing field `kind`"},
        {"run_install", R"({"host":"h","user":"u","auth":{"secret":"s"},"lang":5})", "auth", "missing field `kind`"},
        {"invite_teammate", R"({"host":"h","user":"u","auth":[],"name":null})", "auth",
         "invalid length 0, expected struct Auth with 2 elements"},
        {"run_install", R"({"host":"h","user":"u","auth":["key","/k"]})", "lang",
         "command run_install missing required key lang"},
        {"invite_teammate", R"({"host":"h","user":"u","auth":["key","/k"],"name":1})", "name",
         "invalid type: expected a string"},
        {"ssh_test", R"({"user":"u","auth":5})", "host", "command ssh_test missing required key host"},
        {"ssh_test", R"({"host":"h","user":7,"auth":5})", "user", "invalid type: expected a string"},
    };
    for (const auto& o : order) {
        // The pointer is used unchecked because the loop above has already asserted that these
        // three commands exist.
        auto r = perm::read_args(*perm::find_command(o.command), o.args);
        ASSERT_FALSE(r.ok()) << o.args;
        EXPECT_EQ(r.error(), refusal(o.command, o.key, o.why)) << o.args;
    }
}

// The JSON reader refuses nesting of 128 levels and lone UTF-16 surrogates: in a key the
// command does not read that changes nothing; in one it reads, that key is refused with
// the reader's text.
TEST(CommandTable, OnlyTheValuesOfKeysTheCommandReadsAreParsed) {
    // Gives that many arrays inside one another, so deep(2) is "[[]]".
    const auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // deep(127) alone is within the limit, but the object around it makes 128 levels, so it would
    // fail if the text were parsed as a whole. The one with 100000 levels must be passed over as
    // well, where stepping down once per level could exhaust the stack.
    const std::string unreadable[] = {deep(127), deep(128), deep(100000), R"("\ud800")", R"("a\udc00b")",
                                      R"({"x":"\ud800"})", R"(["\ud83d", 1e999])"};
    const auto* pair = perm::find_command("pair");
    ASSERT_NE(pair, nullptr);
    // The value is placed after the key that is read, before it, and under a key that is itself a
    // lone surrogate. To reach "link" behind it, the reader has to find the end of a value it does
    // not parse.
    for (const auto& value : unreadable) {
        for (const std::string& args : {R"({"link":"brackenfold-sync://x","extra":)" + value + "}",
                                        R"({"extra":)" + value + R"(,"link":"brackenfold-sync://x"})",
                                        R"({"\ud800":)" + value + R"(,"link":"brackenfold-sync://x"})"}) {
            auto r = perm::read_args(*pair, args);
            // The message is cut to 80 characters, since the deepest value alone is 200000 long.
            ASSERT_TRUE(r.ok()) << args.substr(0, 80) << ": " << r.error();
            EXPECT_EQ(*r, json::Value({{"link", "brackenfold-sync://x"}}));
        }
    }
    // Here the value belongs to a key that is read, so each one must be refused with its reason.
    // deep(127) is absent because by itself it stays below the limit; 1e999 is valid JSON syntax
    // but beyond the range of a double.
    const std::pair<std::string, std::string> read[] = {
        {deep(128), "recursion limit exceeded"},
        {deep(100000), "recursion limit exceeded"},
        {R"("\ud800")", "unexpected end of hex escape"},
        {R"("a\udc00b")", "lone leading surrogate in hex escape"},
        {"1e999", "number out of range"},
    };
    for (const auto& [value, why] : read) {
        auto r = perm::read_args(*pair, R"({"link":)" + value + "}");
        ASSERT_FALSE(r.ok()) << value.substr(0, 80);
        EXPECT_EQ(r.error(), refusal("pair", "link", why));
    }
    // Inside `auth` as well: of its object only "kind" and "secret" are parsed; the
    // reader's refusal of either is the answer.
    const auto* ssh_test = perm::find_command("ssh_test");
    ASSERT_NE(ssh_test, nullptr);
    const std::string box = R"({"host":"h","user":"u","auth":)";
    // The same three positions one level further in: behind the fields that are read, before them,
    // and under an unreadable name between them.
    for (const auto& value : unreadable) {
        for (const std::string& auth : {R"({"kind":"password","secret":"s","x":)" + value + "}",
                                        R"({"a":)" + value + R"(,"kind":"password","secret":"s"})",
                                        R"({"kind":"password","\ud800":)" + value + R"(,"secret":"s"})"}) {
            auto r = perm::read_args(*ssh_test, box + auth + "}");
            ASSERT_TRUE(r.ok()) << auth.substr(0, 80) << ": " << r.error();
            // The skipped field leaves no trace; only the two fields that were read are kept.
            EXPECT_EQ(r->at("auth"), json::Value({{"kind", "password"}, {"secret", "s"}}));
        }
    }
    // The value stands in for the kind, then for the secret, then for a secret without any kind,
    // and last for the second array element. In the third form the unreadable secret is reported
    // and not the missing kind, so a value is read when it is met and missing fields are looked
    // for afterwards.
    for (const auto& [value, why] : read) {
        for (const std::string& auth : {R"({"kind":)" + value + R"(,"secret":"s"})",
                                        R"({"kind":"password","secret":)" + value + "}",
                                        R"({"secret":)" + value + "}", R"(["password",)" + value + "]"}) {
            auto r = perm::read_args(*ssh_test, box + auth + "}");
            ASSERT_FALSE(r.ok()) << auth.substr(0, 80);
            EXPECT_EQ(r.error(), refusal("ssh_test", "auth", why)) << auth.substr(0, 80);
        }
    }
    // An optional value that is read: refused the same way, not taken as absent.
    auto emitted = perm::read_args(*perm::find_command("plugin:event|emit"), R"({"event":"e","payload":)" + deep(200) + "}");
    ASSERT_FALSE(emitted.ok());
    // "payload" may be left out, but a value that is present and cannot be read must not quietly
    // turn into an event without one.
    EXPECT_EQ(emitted.error(), refusal("plugin:event|emit", "payload", "recursion limit exceeded"));
}

TEST(CommandTable, OwnCommandsReadTheirArgumentsAndRunWhereTheyShould) {
    using perm::Runs;
    // The keys are listed in the order they are read, which also settles which of several faults
    // is reported. The second part says where the command runs, so moving one to another place has
    // to be a deliberate change here.
    const std::map<std::string, std::pair<std::vector<std::string>, Runs>> want = {
        {"is_paired", {{}, Runs::MainThread}},
        {"start_sync_engine", {{}, Runs::MainThread}},
        {"pair", {{"link"}, Runs::Pool}},
        {"share_folder", {{}, Runs::Dialog}},
        {"unshare_folder", {{"folderId"}, Runs::Pool}},
        {"refresh_status", {{}, Runs::Pool}},
        {"open_url", {{"url"}, Runs::Pool}},
        {"ssh_test", {{"host", "user", "auth"}, Runs::Pool}},
        {"run_install", {{"host", "user", "auth", "lang"}, Runs::Pool}},
        {"invite_teammate", {{"host", "user", "auth", "name"}, Runs::Pool}},
    };
    // With equal numbers and every entry found below, a new own command cannot be added without
    // stating its arguments and its place here.
    ASSERT_EQ(std::size(perm::kOwnCommands), want.size());
    for (const auto& c : perm::kOwnCommands) {
        auto it = want.find(std::string(c.name));
        ASSERT_NE(it, want.end()) << c.name;
        std::vector<std::string> keys;
        for (const auto& a : c.args) {
            // No own command has an optional argument, so null or a missing key is refused for
            // each of them.
            EXPECT_TRUE(a.required) << c.name << " " << a.key;
            keys.emplace_back(a.key);
        }
        EXPECT_EQ(keys, it->second.first) << c.name;
        EXPECT_EQ(c.runs, it->second.second) << c.name;
    }
}

TEST(Permissions, ExecuteRunsOnlyTheHelperAsTheShippedProgram) {
    const std::vector<std::string> none;
    // An empty argument and one full of shell characters are included because the scope takes any
    // arguments; the verdict depends on the program and the sidecar flag alone.
    const std::vector<std::string> some = {"pair", "--link", "brackenfold-sync://pair?x", "", "; rm -rf /"};
    struct Case {
        std::string_view program;
        bool sidecar;
        // A reference, so the two vectors above must outlive the table.
        const std::vector<std::string>& args;
        bool allowed;
    };
    // The name is matched as plain text, without resolving paths.
    // "binaries/../binaries/bkf-redeem-helper" would lead to the same file and is refused all the
    // same, as is the right name without the sidecar flag.
    const Case cases[] = {
        {kHelper, true, none, true},
        {kHelper, true, some, true},
        {kHelper, false, none, false},               // same name, but a system program
        {"bkf-redeem-helper", true, none, false},
        {"binaries/bkf-redeem-helper.exe", true, none, false},
        {"binaries/bkf-redeem-helper ", true, none, false},
        {"binaries/../binaries/bkf-redeem-helper", true, none, false},
        {"/bin/sh", false, some, false},
        {"sh", true, none, false},
        {"", true, none, false},
    };
    for (const auto& c : cases) {
        auto r = perm::decide(perm::kShellExecute, "main", true, ExecuteTarget{c.program, c.sidecar, c.args});
        EXPECT_EQ(r.ok(), c.allowed) << c.program << " sidecar=" << c.sidecar;
        if (!r.ok()) {
            // Only the fixed part is compared, so the rest of the message may change freely.
            EXPECT_NE(r.error().find("not allowed by the execute scope"), std::string::npos);
        }
    }
    // The scope is checked only with a program to check.
    EXPECT_FALSE(perm::decide(perm::kShellExecute, "main", true).ok());
    // A target of the wrong kind counts as no program at all, even though the address would be
    // fine for the open command.
    EXPECT_FALSE(perm::decide(perm::kShellExecute, "main", true, OpenTarget{"https://example.org"}).ok());
    // Window and origin come first.
    auto other = perm::decide(perm::kShellExecute, "other", true, ExecuteTarget{kHelper, true, none});
    // The program and its flag are the accepted ones, so only the window label can be the reason
    // here.
    EXPECT_FALSE(other.ok());
}

TEST(Permissions, OpenFollowsTheBuiltInRule) {
    const std::pair<std::string, bool> cases[] = {
        {"https://example.org", true},
        {"http://example.org/path?q=1", true},
        {"https://ab", true},
        {"mailto:someone@example.org", true},
        {"tel:0123456789", true},
        {"https://\xC3\xA9t\xC3\xA9.example", true},  // \w takes letters beyond ASCII
        {"https://x", false},             // the rule wants one more character after the first
        {"https://", false},
        {"https://-example.org", false},
        {"https:/example.org", false},
        {"HTTPS://example.org", false},
        {" https://example.org", false},
        {"ftp://example.org/file", false},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"C:\\Windows\\system32\\cmd.exe", false},
        {"javascript:alert(1)", false},
        {"mailto:", false},
        {"tel:+49123", false},
        {"https://a\nrest", false},       // "." stops at a line feed
        {"brackenfold-sync://pair?token=t&server=s", false},
        {"", false},
    };
    for (const auto& [target, allowed] : cases) {
        // The rule is asked directly and then through decide, so the two cannot come to different
        // answers.
        EXPECT_EQ(perm::open_rule_matches(target), allowed) << target;
        auto r = perm::decide(perm::kShellOpen, "main", true, OpenTarget{target});
        EXPECT_EQ(r.ok(), allowed) << target;
        if (!r.ok()) {
            EXPECT_EQ(r.error(),
                      "plugin:shell|open not allowed: only mailto:, tel:, http and https addresses open");
        }
    }
    // Without an address there is nothing to match, and the command is refused although window and
    // origin are right.
    EXPECT_FALSE(perm::decide(perm::kShellOpen, "main", true).ok());
}

TEST(Permissions, WindowPatterns) {
    // A star stands for any run of characters, even none, and a question mark for exactly one; the
    // whole label must be used up. For "a*b*c" and "aXbYc" the stars take X and Y, while "aXbY"
    // has no c left for the end. "m?in" does not match "min": the question mark takes the i, and
    // the i of the pattern then meets n.
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"main", "main", true},  {"main", "mai", false},   {"main", "mainx", false},
        {"main", "", false},     {"m*", "main", true},     {"*", "", true},
        {"*n", "main", true},    {"m?in", "main", true},   {"m?in", "min", false},
        {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}, {"*a*", "bab", true},
    };
    for (const auto& [pattern, label, match] : cases)
        EXPECT_EQ(perm::label_matches(pattern, label), match) << pattern << " / " << label;
}

}  // namespace
