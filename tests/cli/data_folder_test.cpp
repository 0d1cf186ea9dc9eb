// What the helper leaves in its data folder: who may read it, a final save that cannot
// be written (the box and the engine keep the change, the record stays as it was), and
// the engine's key read from a file by a folder command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "peers.hpp"

namespace clitest {
namespace {

namespace fs = std::filesystem;

class DataFolder : public ::testing::Test, protected OneSharedFolder {
protected:
    void SetUp() override { seed(); }

    // A paired data folder as an earlier version left it: open to everyone but the secret.
    void write_old_state() {
        write_pairing();
        fs::permissions(data_file(sandbox, ""), fs::perms(0755));
        fs::permissions(data_file(sandbox, "secrets"), fs::perms(0755));
        fs::permissions(data_file(sandbox, "client-config.json"), fs::perms(0644));
    }

    // The helper, unable to write a file beyond 300 bytes: enough for a secret and a
    // run's note of what it is about to change, not for the record.
    testsupport::Completed run_with_small_files(const std::vector<std::string>& args, int limit = 300) const {
        std::vector<std::string> wrapped = {
            "-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " -- \"$0\" \"$@\"", kHelper};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return sandbox.run(wrapped, {{"XDG_RUNTIME_DIR", sandbox.dir().file("no-runtime")}}, "/bin/sh");
    }

    std::string cannot_write() const {
        return other_error("cannot write config " + data_file(sandbox, "client-config.json") +
                                   ": File too large (os error 27)");
    }
};

TEST_F(DataFolder, PairingCreatesEverythingForTheOwnerAlone) {
    expect_run(run_checked(sandbox, with({"pair", kToken, "--provision-url", box.url()}, engine.options())),
               {"\u2713 Connected to Brackenfold as \"Ann Example\".\n"
                "  This device is paired; the box is now trusted for syncing.\n"
                "  Box device: " + short_id(kBoxId) + "\n  Session saved to private file (0600).\n"
                "Next: share a folder to start syncing.\n",
                "", 0});
    EXPECT_EQ(mode_of(data_file(sandbox, "")), 0700u);
    EXPECT_EQ(mode_of(data_file(sandbox, "secrets")), 0700u);
    EXPECT_EQ(mode_of(data_file(sandbox, "client-config.json")), 0600u);
    EXPECT_EQ(mode_of(secret_file(sandbox, "127.0.0.1")), 0600u);
}

TEST_F(DataFolder, FilesOfAnEarlierVersionAreReadAndTightenedWhenSaved) {
    write_old_state();
    auto got = run_checked(sandbox, with({"unshare", "bf-7-a"}, engine.options()));
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(mode_of(data_file(sandbox, "client-config.json")), 0600u);

    // The secret folder is ours: the next store closes it.
    box.answer_pair(200, FakeBox::pair_answer().dump());
    got = run_checked(sandbox, with({"pair", kToken}, engine.options()));
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(mode_of(data_file(sandbox, "secrets")), 0700u);
    EXPECT_EQ(read_file(secret_file(sandbox, "box.test")), kSessionSecret);
}

TEST_F(DataFolder, AFailedFinalSaveOfShareKeepsTheRecordAndSaysSo) {
    write_config(sandbox, config);
    write_file(secret_file(sandbox, "box.test"), kSessionSecret);
    const std::string before = *config_text(sandbox);
    const std::string path = fs::canonical(sandbox.dir().file("shares/Photos")).string();

    expect_run(run_with_small_files(with({"share", path}, engine.options())), {"", cannot_write(), 1});
    EXPECT_EQ(config_text(sandbox), before);
    // The box and the engine hold the new folder.
    ASSERT_EQ(box.folder_ids().size(), 2u);
    bool on_engine = false;
    for (const auto& f : engine.folders()) on_engine = on_engine || f["path"] == path;
    EXPECT_TRUE(on_engine);
}

TEST_F(DataFolder, AFailedFinalSaveOfUnshareKeepsTheRecordAndSaysSo) {
    write_config(sandbox, config);
    write_file(secret_file(sandbox, "box.test"), kSessionSecret);
    const std::string before = *config_text(sandbox);

    expect_run(run_with_small_files(with({"unshare", "--folder-id", "bf-7-a"}, engine.options())),
               {"", cannot_write(), 1});
    EXPECT_EQ(config_text(sandbox), before);
    EXPECT_TRUE(box.folder_ids().empty());
    EXPECT_TRUE(engine.folders().empty());
}

TEST_F(DataFolder, AFailedFinalSaveOfPairKeepsTheRecordAndSaysSo) {
    write_config(sandbox, config);
    const std::string before = *config_text(sandbox);
    auto answer = FakeBox::pair_answer();
    answer["sessionSecret"] = "fresh-session-value";
    box.answer_pair(200, answer.dump());

    // A pairing again with the same box, as after a lost session.
    expect_run(run_with_small_files(with({"pair", kToken}, engine.options())),
               {"", "info: device already paired with this box \u2014 refreshing session.\n" + cannot_write(), 1});
    EXPECT_EQ(config_text(sandbox), before);
    // The engine trusts the box and the new session is stored.
    EXPECT_EQ(engine.devices()[kBoxId]["name"], "Brackenfold");
    EXPECT_EQ(read_file(secret_file(sandbox, "box.test")), "fresh-session-value");
}

TEST_F(DataFolder, ANoteThatCannotBeWrittenIsNamedAndNothingIsChanged) {
    write_config(sandbox, config);
    write_file(secret_file(sandbox, "box.test"), kSessionSecret);
    const std::string before = *config_text(sandbox);
    const std::string note = data_file(sandbox, ".client-run.json");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"unshare", "bf-7-a"}, {"share", sandbox.dir().file("shares/Photos")}}) {
        SCOPED_TRACE(args[0]);
        expect_run(run_with_small_files(with(args, engine.options()), 10),
                   {"", other_error("cannot write " + note + ": File too large (os error 27)"), 1});
    }
    EXPECT_EQ(config_text(sandbox), before);
    EXPECT_TRUE(box.requests().empty());
}

TEST_F(DataFolder, FolderCommandsReadTheEnginesKeyFromAFile) {
    write_config(sandbox, config);
    write_file(secret_file(sandbox, "box.test"), kSessionSecret);
    const std::string key_file = sandbox.dir().file("engine.key");
    write_file(key_file, "  \t" + kEngineKey + "\r\n");

    auto got = run_checked(sandbox, {"unshare", "bf-7-a", "--local-api-url", engine.url(), "--local-api-key-file",
                                     key_file, "--json"});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    auto sent = engine.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-API-Key"), kEngineKey);

    // The environment is not consulted when a key file is named, even one that cannot be read.
    expect_run(run_checked(sandbox, {"status", "--local-api-url", engine.url(), "--local-api-key-file",
                                     sandbox.dir().file("missing.key")},
                           {{"BKF_LOCAL_API_KEY", kEngineKey}}),
               {"",
                failure("cannot read local API key file " + sandbox.dir().file("missing.key") +
                        ": No such file or directory (os error 2)"),
                2});
}

}  // namespace
}  // namespace clitest
