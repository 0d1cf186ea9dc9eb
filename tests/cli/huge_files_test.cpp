// Files in the data folder far larger than anything the helper writes (a sparse file of
// a tebibyte, or one byte past the bound): they are refused by their size, named, and
// never taken into memory, so a damaged or planted file costs a clear message rather
// than an exhausted machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "peers.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMiB = 1024 * 1024;
constexpr std::uintmax_t kTiB = kMiB * kMiB;
constexpr std::uintmax_t kNoteBound = kMiB;
constexpr std::uintmax_t kSecretBound = kMiB;
constexpr std::uintmax_t kConfigBound = 16 * kMiB;

const std::string kUnshareNote =
    R"({"command":"unshare","folderId":"bf-7-a","localPath":"","label":"Invoices","answered":false,"boxPath":"",)"
    R"("employeeId":0})";
const std::string kRePairInfo = "info: device already paired with this box \u2014 refreshing session.\n";

// A file of `size` bytes that takes no room on disk: it reads as zeros.
void write_sparse(const std::string& path, std::uintmax_t size) {
    write_file(path, "");
    fs::resize_file(path, size);
}

// The text padded with spaces to `size` bytes: still valid JSON, so only its size can
// make it unusable.
void write_padded(const std::string& path, const std::string& text, std::uintmax_t size) {
    std::string bytes = text;
    bytes.resize(size, ' ');
    write_file(path, bytes);
}

// The run did not try to take the file into memory: read whole, a tebibyte costs an
// allocation that fails, which the helper reports as "out of memory" (and so does the
// sanitizer, told to let such allocations fail rather than refuse their size). Each test
// also checks the exact text that refuses the file by its size.
void expect_not_read_whole(const testsupport::Completed& got) {
    EXPECT_EQ(got.err.find("out of memory"), std::string::npos) << "the file was read whole: " << got.err;
    EXPECT_EQ(got.signal, 0) << got.err;
}

// How large a file is made.
enum class Size { Huge, JustOver };

std::string size_name(Size s) { return s == Size::Huge ? "Huge" : "JustOver"; }
void PrintTo(Size s, std::ostream* os) { *os << size_name(s); }

class HugeFiles : public ::testing::Test, protected OneSharedFolder {
protected:
    void SetUp() override {
        seed();
        write_pairing();
    }

    // A run where an allocation that fails is reported as one in every build.
    testsupport::Completed run_bounded(const std::vector<std::string>& args) const {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return run(args, {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":allocator_may_return_null=1"}});
    }

    // A file past its bound, or one byte past it holding a record that would be used were
    // the bound any higher.
    void place(const std::string& path, Size size, std::uintmax_t bound, const std::string& usable) {
        if (size == Size::Huge)
            write_sparse(path, kTiB);
        else
            write_padded(path, usable, bound + 1);
    }
};

// --- the note of a killed run ---

struct NoteRun {
    std::string name;
    Size size;
    std::string command;
    bool json;
};

std::ostream& operator<<(std::ostream& os, const NoteRun& c) { return os << c.name; }

class HugeNote : public HugeFiles, public ::testing::WithParamInterface<NoteRun> {};

// The note is refused by its size and set aside as it is, the line (text form only)
// says why, and the command does its own work.
TEST_P(HugeNote, IsSetAsideUnreadAndTheCommandGoesOn) {
    const auto& c = GetParam();
    place(note_path(), c.size, kNoteBound, kUnshareNote);
    const auto placed = fs::file_size(note_path());

    std::vector<std::string> args = own_work(c.command);
    if (c.json) args.push_back("--json");
    auto got = run_bounded(args);
    expect_not_read_whole(got);
    ASSERT_TRUE(got.exited_with(0)) << got.err;
    EXPECT_FALSE(got.out.empty());

    // A killed unshare acted on would ask the box for its folders first.
    expect_only_own_box_call(c.command);

    const auto aside = set_aside_notes();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), placed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(note_path())));
    std::string err = c.json ? "" : "info: set aside the unreadable note of an interrupted run (" + note_path() +
                                        " is larger than 1 MiB): moved " + note_path() + " to " + aside[0] + "\n";
    // pair says its own line on a pairing with the same box, in either form.
    if (c.command == "pair") err += kRePairInfo;
    EXPECT_EQ(got.err, err);
}

std::vector<NoteRun> note_cases() {
    std::vector<NoteRun> out;
    for (Size size : {Size::Huge, Size::JustOver})
        for (const char* command : {"share", "unshare", "pair"})
            for (bool json : {false, true})
                out.push_back({size_name(size) + "_" + command + (json ? "_json" : "_text"), size, command, json});
    return out;
}

INSTANTIATE_TEST_SUITE_P(, HugeNote, ::testing::ValuesIn(note_cases()), ParamName());

// A note of exactly the bound is read and acted on.
TEST_F(HugeFiles, ANoteOfExactlyTheBoundIsFinished) {
    const std::string note = data_file(sandbox, ".client-run.json");
    write_padded(note, kUnshareNote, kNoteBound);
    auto got = run({"share", "--path", "{photos}"});
    ASSERT_TRUE(got.exited_with(0)) << got.err;
    EXPECT_EQ(got.err,
              "info: dropped an interrupted unshare of \"Invoices\": the box still has it, so it stays shared.\n");
    EXPECT_FALSE(fs::exists(note));
    ASSERT_FALSE(box.calls().empty());
    EXPECT_EQ(box.calls()[0], "GET /status");
}

// --- the record ---

struct ConfigRun {
    std::string name;
    Size size;
    std::vector<std::string> args;
};

std::ostream& operator<<(std::ostream& os, const ConfigRun& c) { return os << c.name; }

class HugeConfig : public HugeFiles, public ::testing::WithParamInterface<ConfigRun> {};

// Every command that needs the record fails naming it, and asks nothing of the box or
// the engine.
TEST_P(HugeConfig, FailsTheCommandNamingTheFile) {
    const auto& c = GetParam();
    const std::string record = data_file(sandbox, "client-config.json");
    place(record, c.size, kConfigBound, layout(config));
    const auto placed = fs::file_size(record);

    auto got = run_bounded(c.args);
    expect_not_read_whole(got);
    expect_run(got, {"", other_error("io error: " + record + " is larger than 16 MiB"), 1});
    EXPECT_TRUE(box.calls().empty());
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_EQ(fs::file_size(record), placed);
}

std::vector<ConfigRun> config_cases() {
    const std::pair<std::string, std::vector<std::string>> commands[] = {
        {"list", {"list"}},
        {"list_json", {"list", "--json"}},
        {"status", {"status"}},
        {"status_json", {"status", "--json"}},
        {"share", {"share", "--path", "{photos}"}},
    };
    std::vector<ConfigRun> out;
    for (Size size : {Size::Huge, Size::JustOver})
        for (const auto& [name, args] : commands) out.push_back({size_name(size) + "_" + name, size, args});
    return out;
}

INSTANTIATE_TEST_SUITE_P(, HugeConfig, ::testing::ValuesIn(config_cases()), ParamName());

// A record of exactly the bound is read.
TEST_F(HugeFiles, ARecordOfExactlyTheBoundIsRead) {
    write_padded(data_file(sandbox, "client-config.json"), layout(config), kConfigBound);
    auto got = run({"list", "--json"});
    ASSERT_TRUE(got.exited_with(0)) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(nlohmann::json::parse(got.out)[0]["folder_id"], "bf-7-a") << got.out;
}

// --- the session secret ---

class HugeSecret : public HugeFiles, public ::testing::WithParamInterface<Size> {};

TEST_P(HugeSecret, FailsStatusNamingTheFile) {
    const std::string secret = secret_file(sandbox, "box.test");
    place(secret, GetParam(), kSecretBound, kSessionSecret);
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        auto got = run_bounded(json ? std::vector<std::string>{"status", "--json"} : std::vector<std::string>{"status"});
        expect_not_read_whole(got);
        expect_run(got, {"", other_error("io error: " + secret + " is larger than 1 MiB"), 1});
        EXPECT_TRUE(box.calls().empty());
    }
}

std::string secret_case_name(const ::testing::TestParamInfo<Size>& size) { return size_name(size.param); }

INSTANTIATE_TEST_SUITE_P(, HugeSecret, ::testing::Values(Size::Huge, Size::JustOver), secret_case_name);

}  // namespace
}  // namespace clitest
