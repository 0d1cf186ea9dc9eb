// The note a share or unshare writes before it changes anything: the owner's alone
// whatever the umask, even in a data folder of an earlier version that others may read;
// and what a write of it killed half-way leaves is removed by the next run that writes
// one, which leaves every other name alone. Each run is stopped at the exact system call
// under a tracer, so every build and machine sees the same moment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <utility>

#include "peers.hpp"
#include "syscall_stops.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;
using testsupport::AtStop;
using testsupport::SyscallStop;

const std::string kNoteName = ".client-run.json";

// The names a call renames from and to, when it is a rename.
std::optional<std::pair<std::string, std::string>> renamed(const SyscallStop& s) {
    switch (s.number) {
#ifdef SYS_rename
        case SYS_rename:
            return std::pair{s.text_at(s.args[0]), s.text_at(s.args[1])};
#endif
#ifdef SYS_renameat
        case SYS_renameat:
#endif
        case SYS_renameat2:
            return std::pair{s.text_at(s.args[1]), s.text_at(s.args[3])};
        default:
            return std::nullopt;
    }
}

// The umask of this process, and so of the runs it starts, for a scope.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

class RunNote : public ::testing::Test, protected OneSharedFolder {
protected:
    void SetUp() override {
        seed();
        write_pairing();
    }

    std::string data(const std::string& name) const { return sandbox.dir().file("data/" + name); }

    // The helper doing `command`'s own work, every system call of it handed to `at_stop`.
    testsupport::TracedEnd traced(const std::string& command, const std::function<AtStop(const SyscallStop&)>& at_stop) {
        testsupport::TracedRun run{with(with({kHelper}, own_work(command)), engine.options()), sandbox.traced_env(),
                                   sandbox.dir().file("traced.out"), sandbox.dir().file("traced.err")};
        auto end = testsupport::run_traced(run, at_stop);
        if (!end.ok()) {
            ADD_FAILURE() << end.error();
            return {};
        }
        EXPECT_FALSE(end->timed_out) << "the helper did not finish";
        return *end;
    }

    std::string traced_err() const { return read_file(sandbox.dir().file("traced.err")).value_or(""); }
};

// --- the note's mode ---

struct ModeCase {
    std::string name;
    std::string command;
    mode_t umask;
};

std::ostream& operator<<(std::ostream& os, const ModeCase& c) { return os << c.name; }

class NoteMode : public RunNote, public ::testing::WithParamInterface<ModeCase> {};

// Seen the moment the note gets its name, and in what the run leaves when it is killed
// right then: owner-only, as the run's record is.
TEST_P(NoteMode, IsTheOwnersAloneFromTheMomentItIsThere) {
    const auto& c = GetParam();
    ASSERT_EQ(::chmod(data("").c_str(), 0755), 0);
    std::optional<unsigned> seen;
    bool naming_the_note = false;
    testsupport::TracedEnd end;
    {
        Umask umask(c.umask);
        end = traced(c.command, [&](const SyscallStop& s) {
            if (s.entry) {
                const auto names = renamed(s);
                naming_the_note = names && names->second == kNoteName;
                return AtStop::Continue;
            }
            if (!naming_the_note || s.result != 0) return AtStop::Continue;
            seen = mode_of(note_path());
            return AtStop::Kill;
        });
    }
    EXPECT_TRUE(end.killed) << traced_err();
    ASSERT_TRUE(seen) << "the run never wrote its note: " << traced_err();
    EXPECT_EQ(*seen, 0600u) << "mode 0" << std::oct << *seen;
    EXPECT_EQ(mode_of(note_path()), 0600u) << "mode 0" << std::oct << mode_of(note_path());
    // The run's own note, which the next run finishes.
    const auto note = nlohmann::json::parse(read_file(note_path()).value_or(""), nullptr, false);
    EXPECT_EQ(note.value("command", ""), c.command) << note.dump();
}

INSTANTIATE_TEST_SUITE_P(, NoteMode,
                         ::testing::Values(ModeCase{"Share_umask022", "share", 022},
                                           ModeCase{"Share_umask000", "share", 0},
                                           ModeCase{"Unshare_umask022", "unshare", 022},
                                           ModeCase{"Unshare_umask000", "unshare", 0}),
                         ParamName());

// --- a note's write killed half-way ---

class KilledNoteWrite : public RunNote, public ::testing::WithParamInterface<std::string> {};

// A share killed just before its note's temporary file would have been renamed into
// place leaves that file; the next run that writes a note removes it, and keeps every
// other name, however like it it looks.
TEST_P(KilledNoteWrite, ItsTemporaryFileIsRemovedByTheNextRunAndNothingElse) {
    const std::vector<std::string> others = {
        ".client-run.json.tmp-",  // nothing after the mark
        ".client-run.json.tmp",
        ".client-run.jsonx.tmp-0123456789abcdef",
        "x.client-run.json.tmp-0123456789abcdef",
        "client-run.json.tmp-0123456789abcdef",
        ".client-run.json.unreadable-1700000000.tmp-0123456789abcdef",
        ".client-run.lock.tmp-0123456789abcdef",
    };
    for (const auto& name : others) write_file(data(name), "not a note's temporary: " + name);

    std::string temporary;
    const auto end = traced("share", [&](const SyscallStop& s) {
        if (!s.entry) return AtStop::Continue;
        const auto names = renamed(s);
        if (!names || names->second != kNoteName) return AtStop::Continue;
        temporary = names->first;
        return AtStop::Kill;
    });
    EXPECT_TRUE(end.killed) << traced_err();
    ASSERT_TRUE(std::regex_match(temporary, std::regex(R"(\.client-run\.json\.tmp-[0-9a-f]+)"))) << temporary;
    ASSERT_TRUE(fs::is_regular_file(data(temporary))) << "the killed write left no temporary file";
    EXPECT_FALSE(fs::exists(note_path()));

    auto got = run(own_work(GetParam()));
    ASSERT_TRUE(got.exited_with(0)) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_FALSE(fs::exists(data(temporary))) << temporary << " is left";
    for (const auto& name : others) EXPECT_EQ(read_file(data(name)), "not a note's temporary: " + name) << name;
}

INSTANTIATE_TEST_SUITE_P(, KilledNoteWrite, ::testing::Values("share", "unshare"),
                         [](const ::testing::TestParamInfo<std::string>& c) { return c.param; });

}  // namespace
}  // namespace clitest
