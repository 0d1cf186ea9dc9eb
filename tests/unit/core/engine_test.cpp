// The engine supervisor with stand-in Syncthing scripts: the config.xml edits, the
// API key reader, where Syncthing is looked for, every failure text of a start, and
// the start-once guard with its events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "fake_host.hpp"
#include "core/engine.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace engine = client::engine;
using testshell::FakeHost;
using testshell::read_file;
using testshell::write_file;
using testshell::write_script;

namespace {

// U+FFFD in UTF-8, the character that stands in for a byte that cannot be decoded.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(SetXmlOption, EditsTheTextAsTheCasesSay) {
    // The edit is expected to work on plain text, not on parsed XML. The content between the first
    // opening tag and the closing tag is replaced; where that pair is not found in order, a new
    // element goes in front of the first </options>, followed by a line break and eight blanks.
    // That is why the blanks already before </options> end up before the inserted element, and why
    // an unpaired or self-closing tag stays beside the new one.
    struct Case {
        const char* name;
        std::string xml, key, value, expected;
    } cases[] = {
        {"replaces the content", "<options>\n        <natEnabled>true</natEnabled>\n    </options>", "natEnabled", "false",
         "<options>\n        <natEnabled>false</natEnabled>\n    </options>"},
        {"fills an empty element", "<options><natEnabled></natEnabled></options>", "natEnabled", "false",
         "<options><natEnabled>false</natEnabled></options>"},
        {"first occurrence in the whole file, also outside options",
         "<gui><natEnabled>true</natEnabled></gui><options><natEnabled>true</natEnabled></options>", "natEnabled",
         "false", "<gui><natEnabled>false</natEnabled></gui><options><natEnabled>true</natEnabled></options>"},
        {"missing element inserted before the first </options>",
         "<options>\n        <a>1</a>\n    </options><options></options>", "urAccepted", "-1",
         "<options>\n        <a>1</a>\n    <urAccepted>-1</urAccepted>\n        </options><options></options>"},
        {"self-closing tag not recognised", "<options><startBrowser/></options>", "startBrowser", "false",
         "<options><startBrowser/><startBrowser>false</startBrowser>\n        </options>"},
        {"closing tag before the first opening tag", "<options></urAccepted><urAccepted>0</urAccepted></options>",
         "urAccepted", "-1",
         "<options></urAccepted><urAccepted>0</urAccepted><urAccepted>-1</urAccepted>\n        </options>"},
        {"opening tag without closing tag", "<options><relaysEnabled>true</options>", "relaysEnabled", "false",
         "<options><relaysEnabled>true<relaysEnabled>false</relaysEnabled>\n        </options>"},
        {"case-sensitive names", "<options><NatEnabled>true</NatEnabled></options>", "natEnabled", "false",
         "<options><NatEnabled>true</NatEnabled><natEnabled>false</natEnabled>\n        </options>"},
        {"content spanning lines replaced whole", "<options><urAccepted>\n  3\n</urAccepted></options>", "urAccepted",
         "-1", "<options><urAccepted>-1</urAccepted></options>"},
        {"no </options>: unchanged", "<configuration><natEnabled/></configuration>", "natEnabled", "false",
         "<configuration><natEnabled/></configuration>"},
        {"empty text stays empty", "", "natEnabled", "false", ""},
        {"already holding the value: unchanged", "<options><natEnabled>false</natEnabled></options>", "natEnabled",
         "false", "<options><natEnabled>false</natEnabled></options>"},
    };
    for (auto& c : cases) {
        // The option is set in place, so the edit is made on a copy of the case's text.
        std::string xml = c.xml;
        engine::set_xml_option(xml, c.key, c.value);
        EXPECT_EQ(xml, c.expected) << c.name;
    }
}

TEST(ReadApiKey, AnswersTheTrimmedFirstElementOrNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: no config.xml at all
        // Nothing and an empty string are different answers: nothing means no readable element, an
        // empty string means the element is there but holds no key. Bytes that are not UTF-8 give
        // nothing rather than a key with replacement characters.
        std::optional<std::string> expected;
    } cases[] = {
        {"plain", "<gui><apikey>abc123</apikey></gui>", "abc123"},
        {"blanks around", "<apikey>  abc \n\t</apikey>", "abc"},
        {"inner blank kept", "<apikey> a b </apikey>", "a b"},
        {"empty element", "<apikey></apikey>", ""},
        {"white space only", "<apikey>   </apikey>", ""},
        {"first of two", "<apikey>one</apikey><apikey>two</apikey>", "one"},
        {"no closing tag after the opening one", "</apikey><apikey>abc", std::nullopt},
        {"no element", "<gui></gui>", std::nullopt},
        {"self-closing", "<apikey/>", std::nullopt},
        {"not UTF-8", "<apikey>ab\xFF</apikey>", std::nullopt},
        {"empty file", "", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new folder per case, so that the case without a file cannot find the config.xml of the
        // one before.
        testsupport::TempDir dir;
        if (c.content) write_file(dir.file("config.xml"), *c.content);
        EXPECT_EQ(engine::read_api_key(dir.path()), c.expected) << c.name;
    }
}

// A key kept from the first call would answer "first" again after the file has changed.
TEST(ReadApiKey, ReadsTheFileAfreshEachTime) {
    testsupport::TempDir dir;
    write_file(dir.file("config.xml"), "<apikey>first</apikey>");
    EXPECT_EQ(engine::read_api_key(dir.path()), "first");
    write_file(dir.file("config.xml"), "<apikey>second</apikey>");
    EXPECT_EQ(engine::read_api_key(dir.path()), "second");
}

TEST(ParentDir, FollowsThePathComponents) {
    // Doubled and trailing slashes make no components of their own, so "/a//b//" has the parent
    // "/a". A bare name has an empty parent, while "/" and the empty path have none; the search
    // for Syncthing depends on that difference.
    struct Case {
        std::string path;
        std::optional<std::string> parent;
    } cases[] = {
        {"/opt/tidewell/bin/tidewell", "/opt/tidewell/bin"},
        {"/tidewell", "/"},
        {"/a//b//", "/a"},
        {"tidewell", ""},
        {"bin/tidewell", "bin"},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::parent_dir(c.path), c.parent) << c.path;
}

// A client tree in a temporary folder: <root>/bin/tidewell (never run) with Syncthing
// looked for under <root>/bin/resources, and the application data folder
// <root>/app data (with a blank, which must reach Syncthing as part of one argument).
class EngineTest : public ::testing::Test {
protected:
    // Neither the syncthing file nor the application data folder is made here. A test that needs
    // the program installs it, and a start has to create the home folder itself.
    void SetUp() override {
        std::filesystem::create_directories(dir.file("bin/resources/syncthing"));
        shell.exe = dir.file("bin/tidewell");
        shell.data = dir.file("app data");
    }

    std::string syncthing() const { return dir.file("bin/resources/syncthing/syncthing"); }
    std::string home() const { return dir.file("app data/syncthing-home"); }
    std::string config() const { return home() + "/config.xml"; }
    std::string calls() const { return read_file(dir.file("calls.log")); }
    // serve runs detached: its call is logged some time after the start returned.
    std::string calls_once_served(const std::string& line_start = "serve|") const {
        for (int i = 0; i < 500; ++i) {
            std::string log = calls();
            auto at = log.find(line_start);
            if (at != std::string::npos && log.find('\n', at) != std::string::npos) return log;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return calls();
    }

    // A stand-in Syncthing: logs each call as "arg|arg|...|", makes config.xml on
    // `generate` and records its process id on `serve`, then ends.
    void install_syncthing(const std::string& on_generate = "") {
        // The text in on_generate is pasted into the script as the body of the generate branch;
        // when it is empty, a small config.xml is written. "$3" is the home folder, as the
        // arguments are generate, --home and the path. The bar after each argument shows where it
        // ends: a home split at its blank would be logged as "app|data/syncthing-home|". Calling
        // this again replaces the script, which lets a test change how generate behaves.
        write_script(syncthing(),
                     "printf '%s|' \"$@\" >> '" + dir.file("calls.log") + "'\necho >> '" + dir.file("calls.log") +
                         "'\n"
                         "case \"$1\" in\n"
                         "generate) " +
                         (on_generate.empty() ? std::string(
                                                    "printf '<configuration>\\n    <gui><apikey>K3y</apikey></gui>\\n"
                                                    "    <options>\\n        <natEnabled>true</natEnabled>\\n"
                                                    "    </options>\\n</configuration>\\n' > \"$3/config.xml\"")
                                              : on_generate) +
                         " ;;\n"
                         "serve) echo $$ > '" +
                         dir.file("serve.pid.new") + "' && mv '" + dir.file("serve.pid.new") + "' '" +
                         dir.file("serve.pid") + "' ;;\nesac\n");
    }

    // serve records its process id after its call is logged, by rename: the file is
    // either absent or whole.
    std::string served_pid() const {
        // Gives up after about ten seconds and reads anyway, so a serve that never ran shows up as
        // a mismatch in the caller.
        for (int i = 0; i < 500 && !std::filesystem::exists(dir.file("serve.pid")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return read_file(dir.file("serve.pid"));
    }

    // Turns both outcomes into one text, so a single comparison also catches a start that should
    // have failed. On "(started)" a detached serve has been launched and may still be writing to
    // the folder.
    std::string failure() {
        auto started = engine::start_syncthing(app);
        if (started) return "(started)";
        return started.error();
    }

    // The order matters: app is built from shell, so shell has to come first. Members are
    // destroyed in reverse, so the folder goes last.
    testsupport::TempDir dir;
    FakeHost shell;
    client::App app{shell};
};

// The places are listed in the order of the search, joined by " | ". A place whose base folder is
// unknown is left out, so with neither known the text ends right after the colon and its blank.
TEST_F(EngineTest, NotFoundListsEveryPlaceLookedIn) {
    shell.resources = dir.file("res");
    EXPECT_EQ(failure(), "syncthing not found. Looked in: " + dir.file("res/resources/syncthing/syncthing") + " | " +
                             syncthing());

    shell.resources.reset();
    EXPECT_EQ(failure(), "syncthing not found. Looked in: " + syncthing());

    shell.exe = bkf::fail(std::string("No such file or directory (os error 2)"));
    EXPECT_EQ(failure(), "syncthing not found. Looked in: ");

    shell.exe = std::string("/");  // no parent folder: skipped like an unknown one
    EXPECT_EQ(failure(), "syncthing not found. Looked in: ");

    // A path that is not UTF-8 is shown with a replacement character.
    shell.resources = std::string("/r\xFFs");
    // The executable is still "/", which adds no place, so the resource folder stands alone in the
    // list.
    EXPECT_EQ(failure(), "syncthing not found. Looked in: /r" + kFFFD + "s/resources/syncthing/syncthing");
}

TEST_F(EngineTest, ResourceFolderComesFirstAndDanglingLinksDoNotCount) {
    install_syncthing();
    std::filesystem::create_directories(dir.file("res/resources/syncthing"));
    shell.resources = dir.file("res");
    // A link to nothing has no metadata, so the executable's folder is used.
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("res/resources/syncthing/syncthing"));
    // A start that took the link for the program would fail at exec; success means the search went
    // on to the executable's folder.
    ASSERT_EQ(failure(), "(started)");
    EXPECT_NE(calls_once_served().find("serve|"), std::string::npos);

    // The link has to go first: a plain write to its path would follow it and create the target
    // instead.
    std::filesystem::remove(dir.file("res/resources/syncthing/syncthing"));
    write_script(dir.file("res/resources/syncthing/syncthing"), "echo resource >> '" + dir.file("calls.log") + "'\n");
    ASSERT_EQ(failure(), "(started)");
    // Both places now hold a working program, so this line in the log proves that the resource
    // folder wins.
    EXPECT_NE(calls_once_served("resource").find("resource\n"), std::string::npos);
}

TEST_F(EngineTest, GeneratesForcesTheOptionsAndStartsServe) {
    install_syncthing();
    auto started = engine::start_syncthing(app);
    ASSERT_TRUE(started) << started.error();

    // Each argument whole, the blank in the home path included.
    EXPECT_EQ(calls_once_served(), "generate|--home|" + home() + "|--no-default-folder|\n" + "serve|--home|" + home() +
                           "|--no-browser|--no-default-folder|--gui-address|127.0.0.1:8384|\n");
    // natEnabled was there and is changed in place; the six missing options are inserted one after
    // another before </options>. The first lands behind the four blanks that indented the closing
    // tag, the later ones behind the line break and eight blanks left by the insertion before,
    // which explains the uneven indentation.
    EXPECT_EQ(read_file(config()),
              "<configuration>\n    <gui><apikey>K3y</apikey></gui>\n    <options>\n"
              "        <natEnabled>false</natEnabled>\n"
              "    <globalAnnounceEnabled>false</globalAnnounceEnabled>\n"
              "        <localAnnounceEnabled>false</localAnnounceEnabled>\n"
              "        <relaysEnabled>false</relaysEnabled>\n"
              "        <startBrowser>false</startBrowser>\n"
              "        <crashReportingEnabled>false</crashReportingEnabled>\n"
              "        <urAccepted>-1</urAccepted>\n"
              "        </options>\n</configuration>\n");
    // The rewritten file keeps the API key to its owner.
    struct stat st {};
    ASSERT_EQ(::stat(config().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The process id handed back is the serve process's own.
    EXPECT_EQ(served_pid(), std::to_string(*started) + "\n");
    EXPECT_EQ(engine::read_api_key(home()), "K3y");
}

TEST_F(EngineTest, ExistingConfigSkipsGenerateAndIsWrittenBackEvenUnchanged) {
    install_syncthing();
    std::filesystem::create_directories(home());
    // Holds all seven forced options at their forced values, so no edit changes a byte. The empty
    // text in the loop below stays as it is for another reason: it has no </options> to insert
    // before.
    const std::string settled =
        "<options>\n"
        "        <globalAnnounceEnabled>false</globalAnnounceEnabled>\n"
        "        <localAnnounceEnabled>false</localAnnounceEnabled>\n"
        "        <relaysEnabled>false</relaysEnabled>\n"
        "        <natEnabled>false</natEnabled>\n"
        "        <startBrowser>false</startBrowser>\n"
        "        <crashReportingEnabled>false</crashReportingEnabled>\n"
        "        <urAccepted>-1</urAccepted>\n"
        "    </options>\n";
    for (const std::string& content : {std::string(), settled}) {
        write_file(config(), content);
        struct stat before {};
        ::stat(config().c_str(), &before);
        // The log of the round before is dropped, so that the check below sees this round's calls
        // alone. In the first round there is nothing to remove, which is no error.
        std::filesystem::remove(dir.file("calls.log"));
        ASSERT_EQ(failure(), "(started)");
        // The log must begin with serve; a generate call would have been logged ahead of it.
        EXPECT_EQ(calls_once_served().rfind("serve|", 0), 0u) << "generate ran";
        EXPECT_EQ(read_file(config()), content);
        struct stat after {};
        ::stat(config().c_str(), &after);
        // A new inode number shows that the file was replaced rather than overwritten. The old
        // file still exists while its replacement is being made, so the two numbers cannot be the
        // same.
        EXPECT_NE(before.st_ino, after.st_ino) << "not written back";
    }
}

TEST_F(EngineTest, EachFailingStepGivesItsText) {
    // The application data folder is unknown.
    install_syncthing();
    shell.data = bkf::fail(std::string("HOME not set"));
    EXPECT_EQ(failure(), "HOME not set");

    // The home cannot be created: a file stands where a folder must be.
    write_file(dir.file("plain-file"), "");
    // plain-file is a regular file, so creating a folder below it fails with ENOTDIR.
    shell.data = dir.file("plain-file/app");
    EXPECT_EQ(failure(), "Not a directory (os error 20)");
    shell.data = dir.file("app data");

    // generate fails: its standard error, decoded lossily and not trimmed.
    install_syncthing("printf 'bad\\377 thing\\n' >&2; echo ignored; exit 3");
    // Standard output ("ignored") and the exit code 3 are left out of the text. The undecodable
    // byte becomes one replacement character, and the final newline stays.
    EXPECT_EQ(failure(), "syncthing generate failed: bad" + kFFFD + " thing\n");
    install_syncthing("exit 1");
    // With nothing on standard error the text ends after the prefix. Death by a signal, checked
    // next, reads the same as a plain failure.
    EXPECT_EQ(failure(), "syncthing generate failed: ");
    install_syncthing("kill -9 $$");
    EXPECT_EQ(failure(), "syncthing generate failed: ");

    // generate succeeds without writing config.xml.
    install_syncthing("true");
    // The exit code of generate is not enough: the read of config.xml that follows fails, and its
    // system text is passed on without a prefix.
    EXPECT_EQ(failure(), "No such file or directory (os error 2)");

    // Syncthing exists but cannot be executed: first by generate, then by serve.
    install_syncthing();
    ::chmod(syncthing().c_str(), 0644);
    // The file exists, so the search accepts it, and the missing execute permission comes to light
    // when generate is run.
    EXPECT_EQ(failure(), "syncthing generate: Permission denied (os error 13)");
    // With a config.xml in place generate is skipped, so the same refusal now comes from serve and
    // carries its prefix.
    write_file(config(), "");
    EXPECT_EQ(failure(), "syncthing serve: Permission denied (os error 13)");
    write_file(syncthing(), "not a program");
    ::chmod(syncthing().c_str(), 0755);
    // The file has no "#!" line. It is handed to the kernel directly, without the fallback to a
    // shell that execvp makes, so the start fails with ENOEXEC.
    EXPECT_EQ(failure(), "syncthing serve: Exec format error (os error 8)");

    // config.xml cannot be read as text.
    install_syncthing();
    // Unlike the standard error of generate, this text is written back after the edits, so a lossy
    // decoding would alter the user's file; the start stops instead.
    write_file(config(), "<options>\xFF</options>");
    EXPECT_EQ(failure(), "stream did not contain valid UTF-8");
    std::filesystem::remove(config());
    // A folder of that name still counts as an existing config.xml, so generate is skipped and the
    // read fails with EISDIR.
    std::filesystem::create_directory(config());
    EXPECT_EQ(failure(), "Is a directory (os error 21)");
}

TEST(ServeErrorText, PrefixesTheSystemText) {
    EXPECT_EQ(engine::serve_error_text(platform::IoError::from_errno(2)),
              "syncthing serve: No such file or directory (os error 2)");
    // An error without a system number is shown as its bare text, with no "(os error …)" behind
    // it.
    EXPECT_EQ(engine::serve_error_text(platform::IoError::plain("odd")), "syncthing serve: odd");
}

TEST(ProbeEngine, StopsAtTheFirstAcceptedConnection) {
    testsupport::RawServer server("");
    engine::Settings s;
    s.port = static_cast<std::uint16_t>(server.port());
    // Leaves room for four more connections, so a count of 1 below shows that the probe stopped by
    // itself.
    s.probe_attempts = 5;
    EXPECT_TRUE(engine::probe_engine(s));
    // The kernel completes a connection before the server's thread accepts it, so the probe can
    // return before the count goes up. The wait lasts at most about a second.
    for (int i = 0; i < 100 && server.connections() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.connections(), 1);
}

TEST(ProbeEngine, GivesUpOnARefusingOrStalledPort) {
    testsupport::RefusingPort refusing;
    testsupport::StalledPort stalled;
    // A refusing port fails a connection at once, while a stalled one has to run into
    // connect_timeout. Three attempts of 100 ms with pauses of 10 ms keep the stalled case well
    // under a second.
    for (int port : {refusing.port(), stalled.port()}) {
        engine::Settings s;
        s.port = static_cast<std::uint16_t>(port);
        s.probe_attempts = 3;
        s.connect_timeout = std::chrono::milliseconds(100);
        s.probe_pause = std::chrono::milliseconds(10);
        EXPECT_FALSE(engine::probe_engine(s)) << port;
    }
}

// With these values an engine that never answers holds up a start for at most about 78 seconds: 60
// attempts of 800 ms, plus pauses of 500 ms.
TEST(EngineSettings, TheClientDefaultsAreTheFixedOnes) {
    engine::Settings s;
    EXPECT_EQ(s.address(), "127.0.0.1:8384");
    EXPECT_EQ(s.probe_attempts, 60);
    EXPECT_EQ(s.connect_timeout, std::chrono::milliseconds(800));
    EXPECT_EQ(s.probe_pause, std::chrono::milliseconds(500));
}

// start_engine_once with short probes; each test waits for its engine threads to end.
class StartOnceTest : public EngineTest {
protected:
    // The callback runs as an engine thread ends and uses this fixture, so a test must not return
    // before wait_threads has seen its threads end.
    engine::Settings settings(int port) {
        engine::Settings s;
        s.port = static_cast<std::uint16_t>(port);
        s.probe_attempts = 3;
        s.connect_timeout = std::chrono::milliseconds(100);
        s.probe_pause = std::chrono::milliseconds(10);
        s.on_thread_end = [this] {
            std::lock_guard lock(mutex_);
            ++ended_;
            // Notified with the lock held: the waiting test cannot go on, and destroy the
            // condition variable, until the callback has let go of the mutex.
            cv_.notify_all();
        };
        return s;
    }
    // The count is the total since the test began, not since the last wait: after a second start
    // the test waits for 2. Gives false after 30 seconds, so a stuck thread fails the test instead
    // of hanging it.
    bool wait_threads(int count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_ >= count; });
    }
    int ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // Copies the id under the mutex that guards it, as an engine thread may be storing it at the
    // same moment.
    std::optional<int> child() {
        std::lock_guard lock(app.st_proc.mutex);
        return app.st_proc.child;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    int ended_ = 0;
};

TEST_F(StartOnceTest, ConcurrentRequestsStartOneEngineAndOneReady) {
    install_syncthing();
    testsupport::RawServer engine_port("");
    auto s = settings(engine_port.port());

    // Holds the callers back until all eight exist, so that their requests meet at the guard
    // instead of arriving one by one.
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            engine::start_engine_once(app, s);
        });
    go = true;
    for (auto& t : callers) t.join();
    // Waits for one thread; that there is no second follows from the single event here and from
    // ended() at the end of the test.
    ASSERT_TRUE(wait_threads(1));

    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].first, "syncthing-ready");
    EXPECT_EQ(shell.events()[0].second, json::Value(true));
    // The guard stays set after a success, and this is what turns later requests into no-ops.
    EXPECT_TRUE(app.engine_guard.requested.load());
    EXPECT_EQ(calls_once_served(), "generate|--home|" + home() + "|--no-default-folder|\n" + "serve|--home|" + home() +
                           "|--no-browser|--no-default-folder|--gui-address|127.0.0.1:" +
                           std::to_string(engine_port.port()) + "|\n");
    ASSERT_TRUE(child().has_value());
    EXPECT_EQ(served_pid(), std::to_string(*child()) + "\n");

    // A success is never undone: later requests do nothing.
    engine::start_engine_once(app, s);
    // Nothing is expected to happen, so there is nothing to wait for. The port answers at once, so
    // a thread started by mistake would probably have ended and been counted within this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ended(), 1);
    EXPECT_EQ(shell.events().size(), 1u);
}

TEST_F(StartOnceTest, ReadyFollowsEvenWhenThePortNeverAnswers) {
    install_syncthing();
    testsupport::RefusingPort closed;
    engine::start_engine_once(app, settings(closed.port()));
    // The port refuses all three short probes. Their result does not change the outcome: once
    // serve was launched, the start ends with the same ready event.
    ASSERT_TRUE(wait_threads(1));
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].first, "syncthing-ready");
    EXPECT_EQ(shell.events()[0].second, json::Value(true));
    EXPECT_TRUE(child().has_value());
}

TEST_F(StartOnceTest, AFailedStartReportsClearsTheGuardAndAllowsANewStart) {
    testsupport::RawServer engine_port("");
    // The page may request a new start as soon as it hears of the failure.
    std::vector<bool> guard_at_error;
    // Reads the guard at the moment the event is sent. Were it still set then, a page that asks
    // again at once would have its request dropped, and no later event would tell it so.
    shell.on_emit = [&](std::string_view name) {
        if (name == "syncthing-error") guard_at_error.push_back(app.engine_guard.requested.load());
    };
    engine::start_engine_once(app, settings(engine_port.port()));
    ASSERT_TRUE(wait_threads(1));
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].first, "syncthing-error");
    EXPECT_EQ(shell.events()[0].second, json::Value("syncthing not found. Looked in: " + syncthing()));
    // One entry, false: the error was sent once, with the guard already cleared.
    EXPECT_EQ(guard_at_error, std::vector<bool>{false});
    EXPECT_FALSE(child().has_value());

    install_syncthing();
    engine::start_engine_once(app, settings(engine_port.port()));
    // The failed start's thread counts too, so the second start brings the total to 2.
    ASSERT_TRUE(wait_threads(2));
    ASSERT_EQ(shell.events().size(), 2u);
    EXPECT_EQ(shell.events()[1].first, "syncthing-ready");
    EXPECT_TRUE(child().has_value());
    EXPECT_TRUE(app.engine_guard.requested.load());
}

// A pairing run waits for the start it asked for: it goes on only once that start has
// ended, and learns how it ended.
TEST_F(StartOnceTest, WaitForStartReturnsOnlyOnceTheStartEndedWithItsOutcome) {
    EXPECT_EQ(engine::wait_for_start(app), std::nullopt);  // never asked for: nothing to wait for

    install_syncthing();
    testsupport::RefusingPort closed;
    engine::start_engine_once(app, settings(closed.port()));
    // Nothing is the answer both for a start that succeeded and for one never asked for, so the
    // child and the event are checked as well.
    EXPECT_EQ(engine::wait_for_start(app), std::nullopt);
    // The start had stored its child and sent its event before the wait ended.
    EXPECT_TRUE(child().has_value());
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].first, "syncthing-ready");
    // The wait for the start may return before the thread's end callback has run, and that
    // callback still uses the fixture.
    ASSERT_TRUE(wait_threads(1));
}

TEST_F(StartOnceTest, WaitForStartAnswersTheFailedStartsTextAndNotAnOlderOne) {
    testsupport::RefusingPort closed;
    engine::start_engine_once(app, settings(closed.port()));
    // The answer is the same text that the error event carries.
    EXPECT_EQ(engine::wait_for_start(app), "syncthing not found. Looked in: " + syncthing());
    ASSERT_TRUE(wait_threads(1));

    install_syncthing();
    engine::start_engine_once(app, settings(closed.port()));
    // The text of the first failure must not linger: this wait belongs to the second start, which
    // succeeded.
    EXPECT_EQ(engine::wait_for_start(app), std::nullopt);
    EXPECT_TRUE(child().has_value());
    ASSERT_TRUE(wait_threads(2));
}

TEST_F(StartOnceTest, EveryWaiterIsWokenByTheOneStart) {
    install_syncthing();
    testsupport::RefusingPort closed;
    engine::start_engine_once(app, settings(closed.port()));
    std::vector<std::thread> waiters;
    std::atomic<int> ready{0};
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            // The start is under way or already done when a waiter asks, so the guard drops the
            // request and the wait joins the first start.
            engine::start_engine_once(app, settings(closed.port()));
            // A waiter counts as ready only if it got no error and the child was already stored
            // when it woke. One woken too early would leave the total below 4.
            if (!engine::wait_for_start(app) && child().has_value()) ++ready;
        });
    for (auto& t : waiters) t.join();
    EXPECT_EQ(ready.load(), 4);
    ASSERT_TRUE(wait_threads(1));
    // Five requests were made in all, and one engine thread served them.
    EXPECT_EQ(ended(), 1);
}

}  // namespace
