// Every read is bounded: a file of exactly the bound is read whole, one byte more fails
// naming the file, and neither a size the file claims nor one it hides (a /proc file, an
// endless pipe) makes the reader take more than the bound into memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/platform.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::kKiB;
using platform::kMiB;

// The three ways a file is read: by path, in a folder, and in a folder without links.
struct Reader {
    std::string name;
    std::function<platform::IoResult<std::string>(const std::string& dir, const std::string& name, std::size_t limit)>
        read;
};

void PrintTo(const Reader& reader, std::ostream* os) { *os << reader.name; }

const Reader kReaders[] = {
    {"read_file",
     [](const std::string& dir, const std::string& name, std::size_t limit) {
         return platform::read_file(platform::join_path(dir, name), limit);
     }},
    {"read_regular_file",
     [](const std::string& dir, const std::string& name, std::size_t limit) -> platform::IoResult<std::string> {
         auto d = platform::Dir::open(dir);
         if (!d) return bkf::fail(std::move(d).error());
         return platform::read_regular_file(*d, name, limit);
     }},
    {"read_regular_file_no_link",
     [](const std::string& dir, const std::string& name, std::size_t limit) -> platform::IoResult<std::string> {
         auto d = platform::Dir::open(dir);
         if (!d) return bkf::fail(std::move(d).error());
         return platform::read_regular_file_no_link(*d, name, limit);
     }},
};

std::string content_of(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

void expect_too_large(const platform::IoResult<std::string>& got, const std::string& path, const std::string& bound) {
    ASSERT_FALSE(got.ok()) << "read " << got.value().size() << " bytes";
    EXPECT_EQ(got.error().text(), path + " is larger than " + bound);
    EXPECT_TRUE(platform::too_large(got.error()));
}

struct Bound {
    std::size_t limit;
    std::string text;  // as the message gives it
};

class BoundedRead : public ::testing::TestWithParam<Reader> {
protected:
    testsupport::TempDir dir;
};

TEST_P(BoundedRead, ExactlyTheBoundIsReadAndOneByteMoreFailsNamingTheFile) {
    const Bound bounds[] = {{kMiB, "1 MiB"}, {4 * kKiB, "4 KiB"}, {100, "100 bytes"}};
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.text);
        const std::string exact = content_of(b.limit);
        testsupport::write_file(dir.file("exact"), exact);
        auto got = GetParam().read(dir.path(), "exact", b.limit);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, exact);

        testsupport::write_file(dir.file("over"), content_of(b.limit + 1));
        expect_too_large(GetParam().read(dir.path(), "over", b.limit), dir.file("over"), b.text);
    }
    testsupport::write_file(dir.file("empty"), "");
    auto empty = GetParam().read(dir.path(), "empty", 1);
    ASSERT_TRUE(empty.ok()) << empty.error().text();
    EXPECT_EQ(*empty, "");
}

// A sparse file of a tebibyte costs nothing to make; reading it whole, or reserving what
// it claims, would exhaust the machine.
TEST_P(BoundedRead, AHugeFileIsRefusedWithoutBeingTakenIn) {
    testsupport::write_file(dir.file("huge"), "");
    fs::resize_file(dir.file("huge"), std::uintmax_t{1} << 40);
    expect_too_large(GetParam().read(dir.path(), "huge", kMiB), dir.file("huge"), "1 MiB");
}

// A /proc file claims no size at all, so only the reading itself can stop at the bound.
TEST_P(BoundedRead, AFileHoldingMoreThanItClaimsStopsAtTheBound) {
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/status", &st), 0);
    ASSERT_EQ(st.st_size, 0);
    auto whole = GetParam().read("/proc/self", "status", kMiB);
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    ASSERT_GT(whole->size(), 64u);
    EXPECT_TRUE(whole->starts_with("Name:")) << *whole;
    expect_too_large(GetParam().read("/proc/self", "status", 64), "/proc/self/status", "64 bytes");
}

TEST_P(BoundedRead, OtherFailuresAreNotTakenForSize) {
    auto missing = GetParam().read(dir.path(), "missing", kMiB);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_FALSE(platform::too_large(missing.error()));
}

INSTANTIATE_TEST_SUITE_P(, BoundedRead, ::testing::ValuesIn(kReaders),
                         [](const ::testing::TestParamInfo<Reader>& reader) { return reader.param.name; });

TEST(BoundedReadOfAPath, AnEndlessPipeStopsAtTheBound) {
    // A key file may be a pipe (a shell's process substitution); one that never ends must
    // not be read forever. The writer gives up after far more than the bound, so a read
    // without one ends too, with everything.
    testsupport::TempDir dir;
    const std::string fifo = dir.file("endless");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader of our own lets the writer open without waiting; it reads nothing.
    const int held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const int out = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    constexpr std::size_t kGiveUpAfter = 64 * kMiB;
    std::thread writer([out] {
        // A write once every reader is gone fails (EPIPE) instead of ending the program.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const std::string chunk(64 * kKiB, 'x');
        for (std::size_t written = 0; written < kGiveUpAfter;) {
            const ssize_t n = ::write(out, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        ::close(out);
    });
    auto got = platform::read_file(fifo, 256 * kKiB);
    ::close(held);
    writer.join();
    expect_too_large(got, fifo, "256 KiB");
}

}  // namespace
