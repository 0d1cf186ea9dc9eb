// exchange-loop <folder> <name> <name>: swaps two entries of one folder again and again,
// each time in one atomic step (renameat2 with RENAME_EXCHANGE), as anyone who may
// rename entries in that folder can. Stops once its standard input has data or ends,
// after an even number of exchanges (both entries back under their own names), and
// prints how many it made. Exits 1 when an exchange fails.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: exchange-loop <folder> <name> <name>\n");
        return 2;
    }
    int folder = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::fprintf(stderr, "exchange-loop: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    unsigned long long count = 0;
    for (;;) {
        for (int i = 0; i < 256; ++i) {
            if (::renameat2(folder, argv[2], folder, argv[3], RENAME_EXCHANGE) != 0) {
                std::fprintf(stderr, "exchange-loop: %s and %s: %s\n", argv[2], argv[3], std::strerror(errno));
                return 1;
            }
            ++count;
        }
        pollfd in{0, POLLIN, 0};
        if (::poll(&in, 1, 0) != 0) break;
    }
    std::printf("%llu\n", count);
    return 0;
}
