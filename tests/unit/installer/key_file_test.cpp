// Private key files for key login: every format the page may name, read into the key
// whose public half the generating tool printed; keys with a passphrase, damaged PuTTY
// files and files that are no key are refused with the reader's words.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "installer/key_file.hpp"
#include "installer/putty_key.hpp"
#include "process.hpp"
#include "scoped_env.hpp"

namespace {

using installer::load_private_key;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Through the test runner, whose time-out ends a tool that hangs.
bool sh(const std::string& command) {
    testsupport::Command c;
    c.program = "sh";
    c.args = {"-c", command};
    auto r = testsupport::run(c);
    return r.ok() && r->exited_with(0);
}

// The base64 field of an OpenSSH public key line.
std::string public_field(const std::string& pub_line) {
    auto first = pub_line.find(' ');
    auto second = pub_line.find_first_of(" \n", first + 1);
    return pub_line.substr(first + 1, second - first - 1);
}

std::string loaded_public(const std::string& path) {
    auto key = load_private_key(path);
    if (!key) return "error: " + key.error();
    if (ssh_key_is_private(key->get()) != 1) return "error: not private";
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key->get(), &b64) != SSH_OK) return "error: export";
    std::string out = b64;
    ssh_string_free_char(b64);
    return out;
}

class InstallerKeyFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testenv::TempDir;
        const std::string d = dir_->path();
        for (auto [name, args] : {std::pair{"ed", "-t ed25519"}, {"rsa", "-t rsa -b 2048"}, {"ec", "-t ecdsa -b 256"},
                                  {"ec384", "-t ecdsa -b 384"}}) {
            ASSERT_TRUE(sh("ssh-keygen -q -N '' -C 'test key' " + std::string(args) + " -f " + d + "/" + name));
        }
        have_puttygen_ = sh("command -v puttygen");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const std::string& name) { return dir_->path() + "/" + name; }
    static std::string expected(const std::string& name) { return public_field(slurp(path(name) + ".pub")); }
    // A copy of a generated key converted by ssh-keygen: "PEM", "PKCS8" or "RFC4716".
    static std::string converted(const std::string& name, const std::string& format, const std::string& pass = "") {
        std::string out = path(name + "." + format + (pass.empty() ? "" : ".enc"));
        spit(out, slurp(path(name)));
        ::chmod(out.c_str(), 0600);
        EXPECT_TRUE(sh("ssh-keygen -q -p -P '' -N '" + pass + "' -m " + format + " -f " + out));
        return out;
    }
    static std::string putty(const std::string& name, int version, const std::string& pass = "") {
        std::string out = path(name + ".v" + std::to_string(version) + (pass.empty() ? "" : ".enc") + ".ppk");
        std::string pass_file = path("pass");
        spit(pass_file, pass + "\n");
        EXPECT_TRUE(sh("puttygen " + path(name) + " -O private --ppk-param version=" + std::to_string(version) +
                       " --new-passphrase " + pass_file + " -o " + out));
        return out;
    }

    static testenv::TempDir* dir_;
    static bool have_puttygen_;
};

testenv::TempDir* InstallerKeyFile::dir_ = nullptr;
bool InstallerKeyFile::have_puttygen_ = false;

TEST_F(InstallerKeyFile, ReadsOpenSshPemAndPkcs8Keys) {
    for (std::string name : {"ed", "rsa", "ec", "ec384"}) {
        EXPECT_EQ(loaded_public(path(name)), expected(name)) << name << " (OpenSSH)";
        if (name != "ed") {
            EXPECT_EQ(loaded_public(converted(name, "PEM")), expected(name)) << name << " (PEM)";
            EXPECT_EQ(loaded_public(converted(name, "PKCS8")), expected(name)) << name << " (PKCS#8)";
        }
    }
}

// An Ed25519 key in PKCS#8 form (ssh-keygen cannot write one; openssl can).
TEST_F(InstallerKeyFile, ReadsAnEd25519KeyInPkcs8Form) {
    const std::string pem = path("ed-openssl.pem");
    ASSERT_TRUE(sh("openssl genpkey -algorithm ed25519 -out " + pem));
    ASSERT_EQ(slurp(pem).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    auto key = load_private_key(pem);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(ssh_key_type(key->get()), SSH_KEYTYPE_ED25519);
    // The same key as the PKCS#8 file's public half.
    ASSERT_TRUE(sh("openssl pkey -in " + pem + " -pubout -outform DER -out " + pem + ".pub.der"));
    std::string der = slurp(pem + ".pub.der");
    ASSERT_GE(der.size(), 32u);
    std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + der.substr(der.size() - 32);
    std::string blob_b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
    blob_b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(blob_b64.data()),
                                                             reinterpret_cast<const unsigned char*>(blob.data()),
                                                             static_cast<int>(blob.size()))));
    EXPECT_EQ(loaded_public(pem), blob_b64);
}

TEST_F(InstallerKeyFile, ReadsPuttyKeysOfBothFormatVersions) {
    ASSERT_TRUE(have_puttygen_) << "puttygen (putty-tools) is needed to make PuTTY key files";
    for (std::string name : {"ed", "rsa", "ec", "ec384"}) {
        for (int version : {2, 3}) {
            const std::string ppk = putty(name, version);
            ASSERT_EQ(slurp(ppk).rfind("PuTTY-User-Key-File-" + std::to_string(version) + ": ", 0), 0u);
            EXPECT_EQ(loaded_public(ppk), expected(name)) << name << " v" << version;
        }
    }
}

// The MAC covers the algorithm, encryption, comment and both blobs: any change is caught.
TEST_F(InstallerKeyFile, APuttyFileWhoseMacDoesNotMatchIsRefused) {
    ASSERT_TRUE(have_puttygen_);
    for (int version : {2, 3}) {
        const std::string original = slurp(putty("ec", version));
        auto replace_in = [&](const std::string& from, const std::string& to) {
            std::string s = original;
            auto at = s.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            return s.replace(at, from.size(), to);
        };
        auto mac_at = original.find("Private-MAC: ") + 13;
        std::string flipped_mac = original;
        flipped_mac[mac_at] = flipped_mac[mac_at] == '0' ? '1' : '0';
        const std::string cases[] = {flipped_mac, replace_in("Comment: test key", "Comment: test kez")};
        for (const auto& text : cases) {
            const std::string file = path("damaged.ppk");
            spit(file, text);
            auto key = load_private_key(file);
            ASSERT_FALSE(key.ok()) << "v" << version;
            EXPECT_EQ(key.error(), "the PuTTY key file is damaged: its MAC does not match") << "v" << version;
        }
    }
}

TEST_F(InstallerKeyFile, KeysWithAPassphraseAreRefusedInEveryFormat) {
    std::vector<std::string> files;
    const std::string openssh = path("ed.enc");
    spit(openssh, slurp(path("ed")));
    ::chmod(openssh.c_str(), 0600);
    ASSERT_TRUE(sh("ssh-keygen -q -p -P '' -N 'secret phrase' -f " + openssh));
    files.push_back(openssh);
    files.push_back(converted("rsa", "PEM", "secret phrase"));
    files.push_back(converted("ec", "PEM", "secret phrase"));
    files.push_back(converted("ec", "PKCS8", "secret phrase"));
    if (have_puttygen_) {
        files.push_back(putty("ed", 2, "secret phrase"));
        files.push_back(putty("rsa", 3, "secret phrase"));
    }
    for (const auto& f : files) {
        auto key = load_private_key(f);
        ASSERT_FALSE(key.ok()) << f;
        EXPECT_EQ(key.error(), "The key is encrypted") << f;
    }
    EXPECT_TRUE(have_puttygen_) << "puttygen (putty-tools) is needed for the PuTTY cases";
}

TEST_F(InstallerKeyFile, FilesThatAreNoKeyGiveTheReadersDescription) {
    spit(path("empty"), "");
    spit(path("garbage.ppk"), "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n");
    spit(path("v1.ppk"), "PuTTY-User-Key-File-1: ssh-rsa\n");
    spit(path("broken.pem"), "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
    ::mkfifo(path("fifo").c_str(), 0600);  // opening it to read would wait for a writer
    const std::string not_a_key = "not a private key in a supported format (OpenSSH, PEM, PKCS#8 or PuTTY)";
    const std::pair<std::string, std::string> cases[] = {
        {path("missing"), "No such file or directory (os error 2)"},
        {dir_->path(), "Is a directory (os error 21)"},
        {path("ed.pub"), not_a_key},
        {path("fifo"), not_a_key},
        {"/dev/zero", not_a_key},
        {path("empty"), not_a_key},
        {path("broken.pem"), not_a_key},
        {path("garbage.ppk"), "not a valid PuTTY key file"},
        {path("v1.ppk"), "unsupported PuTTY key file version 1"},
    };
    for (const auto& [file, error] : cases) {
        auto key = load_private_key(file);
        ASSERT_FALSE(key.ok()) << file;
        EXPECT_EQ(key.error(), error) << file;
    }
}

// A relative path is taken from the current folder; "~" is not expanded.
TEST_F(InstallerKeyFile, PathsAreUsedAsGiven) {
    char old_cwd[4096];
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(::chdir(dir_->path().c_str()), 0);
    auto relative = load_private_key("ed");
    auto tilde = load_private_key("~/ed");
    ASSERT_EQ(::chdir(old_cwd), 0);
    EXPECT_TRUE(relative.ok()) << relative.error();
    ASSERT_FALSE(tilde.ok());
    EXPECT_EQ(tilde.error(), "No such file or directory (os error 2)");
}

}  // namespace
