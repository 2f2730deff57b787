// Builds one box's web view through Tessivar's export, as the request bridge
// does for a box: box_driver DIR (pages are written next to the messages).
#include <cstdio>

#include "mailmanager/tessivar.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR/\n", argv[0]);
        return 2;
    }
    const int32_t pages = Tessivar_GenerateHTML(argv[1], argv[1], "*.eml", "<h2>%s</h2>",
                                                "/kovax/quillet?TYPE=MESSAGE&BOX=IN&FILE=%s",
                                                "/kovax/quillet?TYPE=SHOWATTACH&BOX=IN&FILE=%s");
    std::fprintf(stderr, "%d\n", pages);
    // A box the build could not do completely does not count as a run.
    const char* error = Tessivar_LastError();
    if (error[0] == '\0') return 0;
    std::fprintf(stderr, "%s\n", error);
    return 1;
}
