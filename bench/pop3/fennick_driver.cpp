// Retrieves one account's mail through Fennick's export, as the receive
// extension does: fennick_driver HOST USER PASSWORD DIR DELETE(0|1)
#include <cstdio>
#include <cstdlib>

#include "pop3/fennick.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HOST USER PASSWORD DIR DELETE\n", argv[0]);
        return 2;
    }
    const int result = POP3_RetrieveAllMessages(argv[1], argv[2], argv[3], argv[4], ".eml", std::atoi(argv[5]));
    std::printf("%d\n", result);
    return result < 0 ? 1 : 0;
}
