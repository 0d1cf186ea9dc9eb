// refuse-calls [--rename-flags] [--no-links] [--no-fsync] [--] <program> [args...]: runs the
// program under a system-call filter that refuses what some file systems do not do, so
// tests meet those file systems' answers on any disk.
//   --rename-flags  renameat2 with any flag fails with EINVAL (NFS, FUSE)
//   --no-links      link and linkat fail with EPERM (no hard links)
//   --no-fsync      fsync and fdatasync fail with EIO (a failing disk)
// Plain renames stay allowed. The filter holds for the program and all it starts.
// Exits 125 when the filter cannot be set up, 127 when the program cannot be started.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the flags argument is read as the low half of its 64-bit slot"
#endif

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
// x32 calls share this arch but take numbers of their own with this bit set.
constexpr unsigned kOtherTable = 0x40000000;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
constexpr unsigned kOtherTable = 0;
#else
#define BKF_NO_FILTER_HERE 1
#endif

#ifndef BKF_NO_FILTER_HERE

// A filter program built forwards, with jumps to named ends resolved at the close.
class Program {
public:
    enum End { Allow, Kill, Einval, Eperm, Eio, FlagsCheck, kEnds };

    void load(unsigned offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    // To `end` when the loaded word equals `value`, else on.
    void if_equal(unsigned value, End end) { jump(BPF_JEQ, value, end, true); }
    void unless_equal(unsigned value, End end) { jump(BPF_JEQ, value, end, false); }
    void if_at_least(unsigned value, End end) { jump(BPF_JGE, value, end, true); }
    void ret(unsigned action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
    void mark(End end) { at_[end] = code_.size(); }

    // Jumps only go forwards, at most 255 instructions.
    std::vector<sock_filter> close() {
        for (const auto& j : jumps_) {
            if (at_[j.end] <= j.from || at_[j.end] - j.from - 1 > 255) std::abort();
            const std::size_t distance = at_[j.end] - j.from - 1;
            if (j.taken) code_[j.from].jt = static_cast<unsigned char>(distance);
            else code_[j.from].jf = static_cast<unsigned char>(distance);
        }
        return code_;
    }

private:
    struct Jump {
        std::size_t from;
        End end;
        bool taken;
    };
    void jump(unsigned op, unsigned value, End end, bool taken) {
        jumps_.push_back({code_.size(), end, taken});
        code_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, value, 0, 0));
    }
    std::vector<sock_filter> code_;
    std::vector<Jump> jumps_;
    std::size_t at_[kEnds] = {};
};

std::vector<sock_filter> filter(bool rename_flags, bool no_links, bool no_fsync) {
    Program p;
    p.load(offsetof(seccomp_data, arch));
    // Calls through another arch's table would get past the numbers below.
    p.unless_equal(kArch, Program::Kill);
    p.load(offsetof(seccomp_data, nr));
    // A call a tracer has already cancelled runs nothing.
    p.if_equal(static_cast<unsigned>(-1), Program::Allow);
    if (kOtherTable != 0) p.if_at_least(kOtherTable, Program::Kill);
    if (rename_flags) p.if_equal(__NR_renameat2, Program::FlagsCheck);
    if (no_links) {
#ifdef __NR_link
        p.if_equal(__NR_link, Program::Eperm);
#endif
        p.if_equal(__NR_linkat, Program::Eperm);
    }
    if (no_fsync) {
        p.if_equal(__NR_fsync, Program::Eio);
        p.if_equal(__NR_fdatasync, Program::Eio);
    }
    p.mark(Program::Allow);
    p.ret(SECCOMP_RET_ALLOW);
    p.mark(Program::FlagsCheck);
    // The flags are an unsigned int: the kernel reads the low half only.
    p.load(offsetof(seccomp_data, args) + 4 * sizeof(__u64));
    p.unless_equal(0, Program::Einval);
    p.ret(SECCOMP_RET_ALLOW);
    p.mark(Program::Einval);
    p.ret(SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA));
    p.mark(Program::Eperm);
    p.ret(SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    p.mark(Program::Eio);
    p.ret(SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA));
    p.mark(Program::Kill);
    p.ret(SECCOMP_RET_KILL_PROCESS);
    return p.close();
}

#endif

int usage() {
    std::fprintf(stderr, "usage: refuse-calls [--rename-flags] [--no-links] [--no-fsync] [--] <program> [args...]\n");
    return 125;
}

}  // namespace

int main(int argc, char** argv) {
    bool rename_flags = false;
    bool no_links = false;
    bool no_fsync = false;
    int at = 1;
    for (; at < argc; ++at) {
        const std::string_view a = argv[at];
        if (a == "--rename-flags") rename_flags = true;
        else if (a == "--no-links") no_links = true;
        else if (a == "--no-fsync") no_fsync = true;
        else if (a == "--") {
            ++at;
            break;
        } else if (a.starts_with("--")) return usage();
        else break;
    }
    if (at >= argc) return usage();

#ifdef BKF_NO_FILTER_HERE
    (void)rename_flags;
    (void)no_links;
    (void)no_fsync;
    std::fprintf(stderr, "refuse-calls: no system-call table for this processor\n");
    return 125;
#else
    auto code = filter(rename_flags, no_links, no_fsync);
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    // Lets a filter be installed without privilege, and keeps it on through set-id programs.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        std::fprintf(stderr, "refuse-calls: cannot install the filter: %s\n", std::strerror(errno));
        return 125;
    }
    ::execvp(argv[at], argv + at);
    std::fprintf(stderr, "refuse-calls: %s: %s\n", argv[at], std::strerror(errno));
    return 127;
#endif
}
