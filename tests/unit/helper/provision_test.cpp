/*
 * Checks how the JSON text of a status answer becomes a StatusResponse, and which message comes
 * out when it cannot. Each test passes its text through decode_status, which joins the general
 * JSON decoder with provision::read for this type. The error table goes one step further through
 * error_of, which reduces a result to a string that can be compared. No request is sent.
 */
#include <gtest/gtest.h>

#include <string>

#include "provision.hpp"

namespace {

json::Result<provision::StatusResponse> decode_status(const std::string& text) {
    return json::decode<provision::StatusResponse>(
        text, [](json::Decoder& d, provision::StatusResponse& r) { return provision::read(d, r); });
}

// A text that decodes against expectation gives "(decoded)", which equals none of the expected
// errors, so the case fails with a readable difference.
std::string error_of(const std::string& text) {
    auto r = decode_status(text);
    return r.ok() ? "(decoded)" : r.error().to_string();
}

// The list keeps the order of the text, b before a, and is not sorted by id. The unknown member
// "extra" is skipped.
TEST(StatusResponseDecoding, ReadsFoldersInOrderWithOptionalSync) {
    auto r = decode_status(R"({
        "employee": "Ana", "extra": [1, {"x": null}],
        "folders": [
            {"folderId": "b", "label": "B", "boxPath": "/srv/b", "sync": {"state": "idle", "needBytes": 0}},
            {"folderId": "a", "label": "A", "boxPath": "/srv/a", "sync": null},
            {"folderId": "c", "label": "C", "boxPath": "/srv/c"},
            {"folderId": "d", "label": "D", "boxPath": "/srv/d", "sync": {"state": null}},
            {"folderId": "e", "label": "E", "boxPath": "/srv/e", "sync": {"needBytes": -12}}
        ],
        "syncthing": {"reachable": true, "version": "x"}
    })");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->employee, "Ana");
    EXPECT_TRUE(r->syncthing.reachable);
    ASSERT_EQ(r->folders.size(), 5u);
    EXPECT_EQ(r->folders[0].folder_id, "b");
    EXPECT_EQ(r->folders[0].sync->state, "idle");
    EXPECT_EQ(r->folders[0].sync->need_bytes, 0);
    EXPECT_EQ(r->folders[1].folder_id, "a");
    // A sync of null and a missing one both mean no sync data. An object whose state is null is
    // different: sync is there, but both its members are empty.
    EXPECT_FALSE(r->folders[1].sync.has_value());
    EXPECT_FALSE(r->folders[2].sync.has_value());
    ASSERT_TRUE(r->folders[3].sync.has_value());
    EXPECT_FALSE(r->folders[3].sync->state.has_value());
    EXPECT_FALSE(r->folders[3].sync->need_bytes.has_value());
    // A negative count is kept as it came. What it means for the user is decided later, in
    // folders::plain_state.
    EXPECT_EQ(r->folders[4].sync->need_bytes, -12);
    EXPECT_EQ(r->folders[4].box_path, "/srv/e");
}

// The list may be missing and so may reachable, which then counts as false. The syncthing object
// itself has to be there, if only as {}.
TEST(StatusResponseDecoding, AbsentMembersThatHaveADefault) {
    auto r = decode_status(R"({"employee":"Ana","syncthing":{}})");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->folders.empty());
    EXPECT_FALSE(r->syncthing.reachable);
}

// A default covers absence, not null: folders may be left out, yet folders set to null is a fault,
// and the same holds for reachable.
TEST(StatusResponseDecoding, Unreadable) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The messages carry no "data format error: " in front, unlike those of config::decode.
    // Columns count from 1 and name the last byte read: the missing label is noticed at column 75,
    // the brace closing that folder, and the repeated employee at 28, the closing quote of the
    // second key.
    const Case cases[] = {
        {R"({"employee":"Ana","folders":null,"syncthing":{}})",
         "invalid type: null, expected a sequence at line 1 column 32"},
        {R"({"employee":"Ana"})", "missing field `syncthing` at line 1 column 18"},
        {R"({"employee":"Ana","syncthing":null})", "invalid type: null, expected struct StatusSyncthing at line 1 column 34"},
        {R"({"employee":"Ana","syncthing":{"reachable":null}})",
         "invalid type: null, expected a boolean at line 1 column 47"},
        {R"({"employee":"Ana","syncthing":{},"folders":[{"folderId":"a","label":"A","boxPath":"/p","sync":{"needBytes":1.5}}]})",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 110"},
        {R"({"employee":"Ana","syncthing":{},"folders":[{"folderId":"a","boxPath":"/p"}]})",
         "missing field `label` at line 1 column 75"},
        {R"({"employee":"Ana","employee":"Bo","syncthing":{}})", "duplicate field `employee` at line 1 column 28"},
        {R"({"employee":"Ana","syncthing":{},"folders":[{"folderId":"a","label":"A","boxPath":"/p","sync":{"state":3}}]})",
         "invalid type: integer `3`, expected a string at line 1 column 104"},
        {"5", "invalid type: integer `5`, expected struct StatusResponse at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

}  // namespace
