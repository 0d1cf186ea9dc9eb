// How long an install line takes from the box to the page's callback: the scripted
// install on a real sshd (the test fixture on loopback) stamps each line with the wall
// clock as bash prints it; run_install's callback reads the same clock on arrival.
// Prints the median and the maximum over the lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "installer/box.hpp"
#include "sshd_instance.hpp"
#include "temp_dir.hpp"

namespace {

// Wall-clock seconds since the Unix epoch, the same scale as bash's EPOCHREALTIME; a steady clock
// has another zero point and could not be subtracted from the stamps.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Takes the word after the first match of the name. The loop stops one short of the end, so a name
// given last without a value yields the fallback.
int arg_or(int argc, char** argv, const std::string& name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return std::atoi(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = arg_or(argc, argv, "--lines", 50);
    const int pause_ms = arg_or(argc, argv, "--pause-ms", 20);
    try {
        testsupport::TempDir data;
        ::setenv("BKF_DATA_DIR", data.path().c_str(), 1);
        testsupport::SshdInstance sshd;
        char pause[32];
        // The remote sleep takes seconds, so 20 ms becomes "0.020".
        std::snprintf(pause, sizeof pause, "%.3f", pause_ms / 1000.0);
        sshd.set_install_script(testsupport::BoxScript()
                                    .bash("for i in $(seq " + std::to_string(lines) +
                                          "); do printf 'line %s %s\\n' \"$i\" \"$EPOCHREALTIME\"; sleep " + pause +
                                          "; done")
                                    .write_result("{}"));

        std::vector<double> delays_ms;
        installer::LineSink sink = [&](const std::string& line) {
            // The clock is read before the line is parsed, so that parsing does not count towards
            // the delay. Lines without the "line " prefix are passed over unmeasured.
            const double arrived = now_seconds();
            auto stamp = line.rfind(' ');
            if (line.rfind("line ", 0) != 0 || stamp == std::string::npos) return;
            delays_ms.push_back((arrived - std::stod(line.substr(stamp + 1))) * 1000.0);
        };
        auto r = installer::run_install(sink, sshd.host(), sshd.user(), {"password", sshd.password()}, "en");
        if (!r.ok()) {
            std::cerr << "run_install failed: " << r.error() << "\n";
            return 1;
        }
        // The script prints one stamped line per requested line, so with another count the figures
        // would not cover the whole run.
        if (delays_ms.size() != static_cast<std::size_t>(lines)) {
            std::cerr << "expected " << lines << " lines, got " << delays_ms.size() << "\n";
            return 1;
        }
        std::vector<double> sorted = delays_ms;
        std::sort(sorted.begin(), sorted.end());
        // With 50 lines the median is the mean of sorted[24] and sorted[25]; with 51 it is
        // sorted[25].
        const double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                                : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
        std::printf("install line delay over %zu lines (%d ms apart): median %.2f ms, max %.2f ms, min %.2f ms\n",
                    sorted.size(), pause_ms, median, sorted.back(), sorted.front());
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "install_line_delay: " << e.what() << "\n";
        return 1;
    }
}
