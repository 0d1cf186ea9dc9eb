// What a killed run left in the data folder (its note, `.client-run.json`) never stands in
// the way of another command: a usage error leaves it alone, a note that cannot be read
// is set aside and said, and a box that will not answer about it does not block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "peers.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;

const std::string kUnshareNote =
    R"({"command":"unshare","folderId":"bf-7-a","localPath":"","label":"Invoices","answered":false,"boxPath":"",)"
    R"("employeeId":0})";

class LeftRun : public ::testing::Test, protected OneSharedFolder {
protected:
    void SetUp() override {
        seed();
        write_pairing();
    }

    std::string share_text() const {
        return "\u2713 Sharing \"Photos\" with Brackenfold.\n  Folder: " + photos() +
               "\n  It will sync with the team automatically.\n";
    }
};

// --- usage errors ---

struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    std::string message;  // {missing} stands for the missing folder's path
};

struct UsageWithNote {
    std::string name;
    UsageCase usage;
    std::string note;
};

std::ostream& operator<<(std::ostream& os, const UsageWithNote& c) { return os << c.name; }

class UsageErrorWithANote : public LeftRun, public ::testing::WithParamInterface<UsageWithNote> {};

// The command's own arguments are checked first: the note is neither finished nor set
// aside, and nothing is asked of the box or the engine.
TEST_P(UsageErrorWithANote, ChangesNothing) {
    const auto& c = GetParam();
    write_file(note_path(), c.note);
    const auto before = config_text(sandbox);
    auto args = c.usage.args;
    std::string message = c.usage.message;
    const std::string missing = sandbox.dir().file("shares/Missing");
    for (auto& a : args)
        if (a == "{missing}") a = missing;
    if (auto at = message.find("{missing}"); at != std::string::npos) message.replace(at, 9, missing);
    expect_run(run(args), {"", failure(message), 2});
    EXPECT_TRUE(box.calls().empty());
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_EQ(config_text(sandbox), before);
    EXPECT_EQ(read_file(note_path()), c.note);
    EXPECT_TRUE(set_aside_notes().empty());
}

std::vector<UsageWithNote> usage_cases() {
    const UsageCase usages[] = {
        {"ShareWithoutPath", {"share"}, "share needs --path <folder>"},
        {"ShareWithoutPathJson", {"share", "--json"}, "share needs --path <folder>"},
        {"ShareWithBadEmployeeId", {"share", "--path", "{photos}", "--employee-id", "abc"},
         "--employee-id must be a number"},
        {"ShareOfAMissingFolder", {"share", "--path", "{missing}"},
         "cannot open folder {missing}: No such file or directory (os error 2)"},
        {"UnshareWithoutKey", {"unshare"}, "unshare needs --folder-id <id> or --label <name>"},
        {"UnshareWithoutKeyJson", {"unshare", "--json"}, "unshare needs --folder-id <id> or --label <name>"},
    };
    const std::pair<std::string, std::string> notes[] = {{"KilledUnshare", kUnshareNote}, {"Unreadable", "not json"}};
    std::vector<UsageWithNote> out;
    for (const auto& u : usages)
        for (const auto& [name, note] : notes) out.push_back({u.name + "_" + name, u, note});
    return out;
}

INSTANTIATE_TEST_SUITE_P(, UsageErrorWithANote, ::testing::ValuesIn(usage_cases()), ParamName());

// --- notes that cannot be read ---

enum class Shape { File, Link, Fifo, Folder };

struct Unreadable {
    std::string name;
    Shape shape;
    std::string content;  // the file's, or the link target's
    std::string why;      // what the line gives as the reason; {note} stands for the note's path
};

struct UnreadableRun {
    std::string name;
    Unreadable note;
    std::string command;
};

std::ostream& operator<<(std::ostream& os, const UnreadableRun& c) { return os << c.name; }

class UnreadableNote : public LeftRun, public ::testing::WithParamInterface<UnreadableRun> {
protected:
    void place(const Unreadable& u) {
        switch (u.shape) {
            case Shape::File:
                write_file(note_path(), u.content);
                break;
            case Shape::Link:
                // A note the helper would act on, reached only by following the link.
                write_file(sandbox.dir().file("elsewhere.json"), u.content);
                fs::create_symlink(sandbox.dir().file("elsewhere.json"), note_path());
                break;
            case Shape::Fifo:
                ASSERT_EQ(::mkfifo(note_path().c_str(), 0600), 0);
                break;
            case Shape::Folder:
                fs::create_directory(note_path());
                break;
        }
    }

    // What was set aside is what was placed, unchanged.
    void expect_kept(const Unreadable& u, const std::string& aside) {
        switch (u.shape) {
            case Shape::File:
                EXPECT_EQ(read_file(aside), u.content);
                break;
            case Shape::Link:
                EXPECT_TRUE(fs::is_symlink(aside));
                EXPECT_EQ(fs::read_symlink(aside), sandbox.dir().file("elsewhere.json"));
                EXPECT_EQ(read_file(sandbox.dir().file("elsewhere.json")), u.content);
                break;
            case Shape::Fifo:
                EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside)));
                break;
            case Shape::Folder:
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(aside)));
                break;
        }
    }
};

// The note is moved aside under a name that says so, the line names both paths, and the
// command does its own work and nothing else: no request about the killed run is sent.
TEST_P(UnreadableNote, IsSetAsideAndTheCommandGoesOn) {
    const auto& c = GetParam();
    place(c.note);
    std::string out;
    if (c.command == "share") {
        out = share_text();
    } else if (c.command == "unshare") {
        out = "\u2713 Stopped sharing \"Invoices\".\n  Your files are kept at /home/ann/Invoices; they just no longer "
              "sync.\n";
    }
    auto got = run(own_work(c.command));
    ASSERT_EQ(got.exit_code, 0) << got.err;
    if (!out.empty()) {
        EXPECT_EQ(got.out, out);
    }
    expect_only_own_box_call(c.command);

    const auto aside = set_aside_notes();
    ASSERT_EQ(aside.size(), 1u);
    std::string why = c.note.why;
    if (auto at = why.find("{note}"); at != std::string::npos) why.replace(at, 6, note_path());
    const std::string line = "info: set aside the unreadable note of an interrupted run (" + why + "): moved " +
                             note_path() + " to " + aside[0] + "\n";
    EXPECT_EQ(got.err.substr(0, line.size()), line);
    // pair adds its own line on a pairing with the same box.
    if (c.command != "pair") {
        EXPECT_EQ(got.err, line);
    }
    expect_kept(c.note, aside[0]);
    EXPECT_FALSE(fs::exists(fs::symlink_status(note_path())));

    // Said once: the next run finds nothing left.
    auto again = run({"share", "--path", "{photos}"});
    EXPECT_TRUE(again.exited_with(0)) << again.err;
    EXPECT_EQ(again.err, "");
}

std::vector<UnreadableRun> unreadable_cases() {
    const Unreadable notes[] = {
        {"NotJson", Shape::File, "not json", "data format error: expected ident at line 1 column 2"},
        {"Empty", Shape::File, "", "data format error: EOF while parsing a value at line 1 column 0"},
        {"Array", Shape::File, "[]", "data format error: invalid length 0, expected struct Note with 7 elements at line 1 column 2"},
        {"CommandAlone", Shape::File, R"({"command":"share"})",
         "data format error: missing field `folderId` at line 1 column 19"},
        {"UnknownCommand", Shape::File,
         R"({"command":"rename","folderId":"bf-7-a","localPath":"","label":"Invoices","answered":false,"boxPath":"","employeeId":0})",
         "data format error: unknown command `rename` at line 1 column 19"},
        {"NoFolderId", Shape::File,
         R"({"command":"unshare","folderId":"","localPath":"","label":"Invoices","answered":false,"boxPath":"","employeeId":0})",
         "no folder id"},
        {"Link", Shape::Link, kUnshareNote, "Too many levels of symbolic links (os error 40)"},
        {"Fifo", Shape::Fifo, "", "{note} is not a regular file"},
        {"Folder", Shape::Folder, "", "Is a directory (os error 21)"},
    };
    std::vector<UnreadableRun> out;
    for (const auto& n : notes)
        for (const char* command : {"share", "unshare", "pair"}) out.push_back({n.name + "_" + command, n, command});
    return out;
}

INSTANTIATE_TEST_SUITE_P(, UnreadableNote, ::testing::ValuesIn(unreadable_cases()), ParamName());

// --- a box that will not answer about a killed run ---

struct Refusal {
    std::string name;
    int status;
};

class BoxFailsStatusWithANote : public LeftRun, public ::testing::WithParamInterface<Refusal> {};

// The killed unshare cannot be settled, so it is dropped and said (in the text form); the
// folder stays as the box and the record have it, and the share goes on.
TEST_P(BoxFailsStatusWithANote, TheNoteIsDroppedAndTheCommandGoesOn) {
    box.answer_status(GetParam().status, R"({"detail":"not now"})");
    const std::string dropped = "info: could not finish an interrupted unshare of \"Invoices\" (" +
                                std::string(GetParam().status == 401 ? "the box did not accept this computer's session"
                                                                     : "the box answered with status " +
                                                                           std::to_string(GetParam().status)) +
                                "); `list` shows what this computer keeps and `status` what the box keeps.\n";
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        write_file(note_path(), kUnshareNote);
        auto got = run(json ? std::vector<std::string>{"share", "--path", "{photos}", "--json"}
                            : std::vector<std::string>{"share", "--path", "{photos}"});
        ASSERT_TRUE(got.exited_with(0)) << got.err;
        // With --json standard error is the error text alone, so nothing is said.
        EXPECT_EQ(got.err, json ? "" : dropped);
        EXPECT_FALSE(fs::exists(note_path()));
        EXPECT_EQ(box.folder_ids().count("bf-7-a"), 1u);
        EXPECT_EQ(nlohmann::json::parse(*config_text(sandbox))["folders"][0]["folder_id"], "bf-7-a");
    }
}

INSTANTIATE_TEST_SUITE_P(, BoxFailsStatusWithANote,
                         ::testing::Values(Refusal{"Unavailable", 503}, Refusal{"Failing", 500},
                                           Refusal{"Forbidden", 403}, Refusal{"Unauthorized", 401}),
                         ParamName());

// A box that cannot be reached at all fails the command with the usual text, and the
// note stays for the next run.
TEST_F(LeftRun, AnUnreachableBoxKeepsTheNote) {
    testsupport::RefusingPort nowhere;
    config.provision_url = "http://127.0.0.1:" + std::to_string(nowhere.port());
    write_config(sandbox, config);
    write_file(note_path(), kUnshareNote);
    expect_run(run({"share", "--path", "{photos}"}), {"", network_error("connection refused/failed"), 5});
    EXPECT_EQ(read_file(note_path()), kUnshareNote);
    EXPECT_TRUE(engine.calls().empty());
}

// Pairing drops what it cannot finish, whatever the reason, and says so.
TEST_F(LeftRun, PairDropsWhatItCannotFinish) {
    testsupport::RefusingPort nowhere;
    Config unreachable = config;
    unreachable.provision_url = "http://127.0.0.1:" + std::to_string(nowhere.port());
    write_config(sandbox, unreachable);
    write_file(note_path(), kUnshareNote);
    auto got = run({"pair", kToken, "--provision-url", box.url()});
    ASSERT_TRUE(got.exited_with(0)) << got.err;
    EXPECT_EQ(got.err.substr(0, got.err.find('\n') + 1),
              "info: could not finish an interrupted unshare of \"Invoices\" (the box could not be reached); `list` "
              "shows what this computer keeps and `status` what the box keeps.\n");
    EXPECT_FALSE(fs::exists(note_path()));

    // Without a session to finish it with.
    fs::remove(secret_file(sandbox, "box.test"));
    write_file(note_path(), kUnshareNote);
    got = run({"pair", kToken, "--provision-url", box.url()});
    ASSERT_TRUE(got.exited_with(0)) << got.err;
    EXPECT_EQ(got.err.substr(0, got.err.find('\n') + 1),
              "info: could not finish an interrupted unshare of \"Invoices\" (no session to finish it with); `list` "
              "shows what this computer keeps and `status` what the box keeps.\n");
    EXPECT_FALSE(fs::exists(note_path()));
}

// --- finishing that cannot be completed now, but can by the next run ---

const std::string kRePairInfo = "info: device already paired with this box \u2014 refreshing session.\n";

// A killed run about "Music" (bf-7-b), beside the shared "Invoices".
struct KilledRun {
    std::string name;
    std::string note;
    bool on_box;           // the box has bf-7-b
    bool in_record;        // the record and the engine have it
    std::string engine;    // what finishing asks the engine first, as its failure says
    std::string finished;  // how the line of a finished run begins
};

std::ostream& operator<<(std::ostream& os, const KilledRun& c) { return os << c.name; }

std::string music_note(const std::string& command, bool answered) {
    return R"({"command":")" + command + R"(","folderId":"bf-7-b","localPath":")" +
           (command == "share" ? "/home/ann/Music" : "") + R"(","label":"Music","answered":)" +
           (answered ? "true" : "false") + R"(,"boxPath":")" + (answered ? "/srv/brackenfold/ann/bf-7-b" : "") +
           R"(","employeeId":7})";
}

const KilledRun kKilledRuns[] = {
    // The box removed the folder: the engine's folder and the record's go too.
    {"Unshare", music_note("unshare", false), false, true, "removing the local folder",
     "info: finished an interrupted unshare of \"Music\"."},
    // The box made the folder: the engine and the record get it.
    {"AnsweredShare", music_note("share", true), true, false, "listing local folders",
     "info: finished an interrupted share of \"Music\"."},
    // Nobody knows whether the box made it: it is taken back.
    {"UnansweredShare", music_note("share", false), true, false, "listing local folders",
     "info: took back an interrupted share of \"Music\" that the box had not confirmed"},
};

class KilledRunLeft : public LeftRun, public ::testing::WithParamInterface<KilledRun> {
protected:
    void SetUp() override {
        LeftRun::SetUp();
        const auto& c = GetParam();
        if (c.on_box) box.add_folder("bf-7-b", "Music", "/srv/brackenfold/ann/bf-7-b");
        if (c.in_record) {
            engine.put_folder({{"id", "bf-7-b"}, {"path", "/home/ann/Music"}});
            config.folders.push_back({"bf-7-b", "Music", "/home/ann/Music", "/srv/brackenfold/ann/bf-7-b"});
            write_config(sandbox, config);
        }
        write_file(note_path(), c.note);
    }

    // The next run, with everything in reach, finishes the note and shares Photos.
    void expect_finished_next() {
        auto got = run({"share", "--path", "{photos}"});
        ASSERT_TRUE(got.exited_with(0)) << got.err;
        EXPECT_TRUE(got.err.starts_with(GetParam().finished)) << got.err;
        EXPECT_EQ(got.out, share_text());
        EXPECT_FALSE(fs::exists(note_path()));
    }
};

// An engine that does not answer at all is not a reason to give up on the note: the
// command fails as it would without one, and the note waits for the next run.
TEST_P(KilledRunLeft, AnEngineOutOfReachKeepsTheNote) {
    testsupport::RefusingPort nowhere;
    const auto before = config_text(sandbox);
    expect_run(run_checked(sandbox, {"share", "--path", photos(), "--local-api-url",
                                     "http://127.0.0.1:" + std::to_string(nowhere.port()), "--local-api-key",
                                     kEngineKey}),
               {"", engine_error("local Syncthing not reachable while " + GetParam().engine), 6});
    EXPECT_EQ(read_file(note_path()), GetParam().note);
    EXPECT_EQ(config_text(sandbox), before);
    EXPECT_TRUE(set_aside_notes().empty());
    expect_finished_next();
}

// Nor is a record that cannot be saved: the box and the engine may have been settled,
// but until the record says so the note is what the next run goes by.
TEST_P(KilledRunLeft, ARecordThatCannotBeSavedKeepsTheNote) {
    const auto before = config_text(sandbox);
    // Room for a note, none for any record.
    const std::size_t limit = GetParam().note.size() + 1;
    Config bare = config;
    bare.folders.clear();
    ASSERT_LT(limit, layout(bare).size());
    std::vector<std::string> wrapped = {
        "-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " -- \"$0\" \"$@\"", kHelper};
    for (const auto& a : with({"share", "--path", photos()}, engine.options())) wrapped.push_back(a);
    auto got = sandbox.run(wrapped, {{"XDG_RUNTIME_DIR", sandbox.dir().file("no-runtime")}}, "/bin/sh");
    expect_run(got, {"", other_error("cannot write config " + data_file(sandbox, "client-config.json") +
                                     ": File too large (os error 27)"),
                     1});
    EXPECT_EQ(read_file(note_path()), GetParam().note);
    EXPECT_EQ(config_text(sandbox), before);
    EXPECT_TRUE(set_aside_notes().empty());
    expect_finished_next();
}

INSTANTIATE_TEST_SUITE_P(, KilledRunLeft, ::testing::ValuesIn(kKilledRuns), ParamName());

// --- a killed share of a path shared before ---

// "Music" was shared as bf-7-b; a share of it again (requested bf-7-c) was killed before
// the box answered. The run had asked the box to delete bf-7-b, which it did not, and
// then may or may not have taken bf-7-b off the engine.
struct EarlierShare {
    std::string name;
    bool on_engine;  // the killed run had not reached the engine yet
};

std::ostream& operator<<(std::ostream& os, const EarlierShare& c) { return os << c.name; }

class KilledShareOfASharedPath : public LeftRun, public ::testing::WithParamInterface<EarlierShare> {};

// Taking the share back keeps the earlier folder only while it is whole: once it is off
// the engine it no longer syncs with this computer, so the box's copy goes too and the
// record forgets it, rather than a folder the box keeps for nothing.
TEST_P(KilledShareOfASharedPath, KeepsTheEarlierFolderOnlyWhereTheRunLeftItWhole) {
    const bool whole = GetParam().on_engine;
    box.add_folder("bf-7-b", "Music", "/srv/brackenfold/ann/bf-7-b");
    config.folders.push_back({"bf-7-b", "Music", "/home/ann/Music", "/srv/brackenfold/ann/bf-7-b"});
    write_config(sandbox, config);
    if (whole) engine.put_folder({{"id", "bf-7-b"}, {"path", "/home/ann/Music"}});
    write_file(note_path(), R"({"command":"share","folderId":"bf-7-c","localPath":"/home/ann/Music","label":"Music",)"
                            R"("answered":false,"boxPath":"","employeeId":7})");

    auto got = run({"share", "--path", "{photos}"});
    ASSERT_TRUE(got.exited_with(0)) << got.err;
    EXPECT_EQ(got.out, share_text());
    // The box never had bf-7-c.
    EXPECT_EQ(got.err,
              "info: took back an interrupted share of \"Music\" that the box had not confirmed; should the box still "
              "make it, `status` shows it and `unshare --folder-id bf-7-c` removes it.\n");
    EXPECT_FALSE(fs::exists(note_path()));

    std::vector<std::string> settling = {"DELETE /folders/bf-7-c", "GET /status"};
    if (!whole) settling.push_back("DELETE /folders/bf-7-b");
    EXPECT_EQ(box.folder_ids().contains("bf-7-b"), whole);
    EXPECT_TRUE(box.folder_ids().contains("bf-7-a"));
    auto calls = box.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().starts_with("POST /folders")) << calls.back();  // the run's own share
    calls.pop_back();
    EXPECT_EQ(calls, settling);

    std::set<std::string> recorded, on_engine;
    const auto record = nlohmann::json::parse(*config_text(sandbox));
    for (const auto& f : record["folders"])
        if (f["local_path"] == "/home/ann/Music") recorded.insert(f["folder_id"].get<std::string>());
    for (const auto& f : engine.folders())
        if (f["path"] == "/home/ann/Music") on_engine.insert(f["id"].get<std::string>());
    const std::set<std::string> kept = whole ? std::set<std::string>{"bf-7-b"} : std::set<std::string>{};
    EXPECT_EQ(recorded, kept);
    EXPECT_EQ(on_engine, kept);
}

INSTANTIATE_TEST_SUITE_P(, KilledShareOfASharedPath,
                         ::testing::Values(EarlierShare{"EarlierFolderStillOnTheEngine", true},
                                           EarlierShare{"EarlierFolderOffTheEngine", false}),
                         ParamName());

// --- what is said of a note, by form ---

enum class NoteState { Finished, Dropped, SetAside };

struct SaidCase {
    std::string name;
    NoteState state;
    std::string command;
    bool json;
};

std::ostream& operator<<(std::ostream& os, const SaidCase& c) { return os << c.name; }

class WhatIsSaid : public LeftRun, public ::testing::WithParamInterface<SaidCase> {};

// The text form says in a line what became of the note; with --json standard error is
// left to the command's own words.
TEST_P(WhatIsSaid, OnlyTheTextFormSaysWhatBecameOfTheNote) {
    const auto& c = GetParam();
    std::string line;
    switch (c.state) {
        case NoteState::Finished:
            // A killed unshare the box carried out.
            engine.put_folder({{"id", "bf-7-b"}, {"path", "/home/ann/Music"}});
            config.folders.push_back({"bf-7-b", "Music", "/home/ann/Music", "/srv/brackenfold/ann/bf-7-b"});
            write_config(sandbox, config);
            write_file(note_path(), music_note("unshare", false));
            line = "info: finished an interrupted unshare of \"Music\".\n";
            break;
        case NoteState::Dropped:
            box.answer_status(503, R"({"detail":"not now"})");
            write_file(note_path(), kUnshareNote);
            line = "info: could not finish an interrupted unshare of \"Invoices\" (the box answered with status 503); "
                   "`list` shows what this computer keeps and `status` what the box keeps.\n";
            break;
        case NoteState::SetAside:
            write_file(note_path(), "not json");
            break;
    }
    std::vector<std::string> args;
    if (c.command == "share")
        args = {"share", "--path", "{photos}"};
    else if (c.command == "unshare")
        args = {"unshare", "--label", "Invoices"};
    else
        args = {"pair", kToken, "--provision-url", box.url()};
    if (c.json) args.push_back("--json");

    auto got = run(args);
    ASSERT_TRUE(got.exited_with(0)) << got.err;
    EXPECT_FALSE(got.out.empty());
    EXPECT_FALSE(fs::exists(note_path()));
    if (c.state == NoteState::SetAside) {
        const auto aside = set_aside_notes();
        ASSERT_EQ(aside.size(), 1u);
        line = "info: set aside the unreadable note of an interrupted run (data format error: expected ident at line 1 "
               "column 2): moved " + note_path() + " to " + aside[0] + "\n";
    }
    if (c.state == NoteState::Finished) {
        const auto record = nlohmann::json::parse(*config_text(sandbox));
        for (const auto& f : record["folders"]) EXPECT_NE(f["folder_id"], "bf-7-b");
    }
    // A pairing with the same box says so in either form.
    const std::string own = c.command == "pair" ? kRePairInfo : "";
    EXPECT_EQ(got.err, (c.json ? "" : line) + own);
}

std::vector<SaidCase> said_cases() {
    const std::pair<std::string, NoteState> states[] = {
        {"Finished", NoteState::Finished}, {"Dropped", NoteState::Dropped}, {"SetAside", NoteState::SetAside}};
    std::vector<SaidCase> out;
    for (const auto& [name, state] : states)
        for (const char* command : {"share", "unshare", "pair"})
            for (bool json : {false, true})
                out.push_back({name + "_" + command + (json ? "_json" : "_text"), state, command, json});
    return out;
}

INSTANTIATE_TEST_SUITE_P(, WhatIsSaid, ::testing::ValuesIn(said_cases()), ParamName());

}  // namespace
}  // namespace clitest
