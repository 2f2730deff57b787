// Renders each message given through the single-message exports and prints the
// wall time of the HTML page and of the text: render_driver OUTDIR/ FILE...
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "mailmanager/tessivar.h"

namespace {

// Wall time in seconds on the steady clock around one call; whatever the call returns is dropped.
template <class Call>
double Seconds(Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTDIR/ FILE...\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    int failures = 0;
    for (int i = 2; i < argc; ++i) {
        // The attachment directory is emptied and recreated for each message, so every render
        // starts from an empty one.
        const std::string files = out + "files/";
        std::filesystem::remove_all(files);
        std::filesystem::create_directories(files);
        const double html = Seconds([&] {
            MailMessage_MailToHtml(argv[i], (out + "page.htm").c_str(), files.c_str(), "<h2>%s</h2>");
        });
        // Each last-error text is copied right after its own call, before the next export runs.
        const std::string htmlError = Tessivar_LastError();
        const double text = Seconds([&] { MailMessage_MailToText(argv[i], (out + "text.txt").c_str()); });
        const std::string textError = Tessivar_LastError();
        // Prints name, page seconds, text seconds and file bytes even for a failed message; any
        // failure makes the exit code 1.
        std::printf("%s %.3f %.3f %jd\n", std::filesystem::path(argv[i]).filename().c_str(), html, text,
                    static_cast<intmax_t>(std::filesystem::file_size(argv[i])));
        if (!htmlError.empty() || !textError.empty()) {
            std::fprintf(stderr, "%s: %s %s\n", argv[i], htmlError.c_str(), textError.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
