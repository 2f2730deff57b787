// Runs the IMAP fetch of one account into a directory, as the receive
// extension does, and prints the count (and the failure text, if any).
//   imap_driver SERVER USER PASSWORD DIR DELETE(0|1)
#include <cstdio>
#include <cstdlib>

#include "imap/imap_fetch.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: imap_driver SERVER USER PASSWORD DIR DELETE\n");
        return 2;
    }
    kovax::FailureRecord failures;
    const int32_t count = kovax::imap::FetchImapAccount(kovax::imap::AccountFromEnvironment(argv[1], argv[2], argv[3]),
                                                        argv[4], ".eml", std::atoi(argv[5]) != 0, failures);
    std::printf("%d %s\n", count, failures.Text().c_str());
    return count < 0 ? 1 : 0;
}
