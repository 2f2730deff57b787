#pragma once
// The two configuration values the user pages extension keeps for the whole
// process: the data directory (PATH) and the directory of the per-user pages
// (HTMLPATH). Requests on several threads read and replace them; each value is
// always replaced whole.
#include <mutex>
#include <string>

namespace kovax::userpages {

class SharedConfig {
public:
    // PATH as last read, read first when it is empty.
    std::string Path();
    // PATH read again now (the commands that read box files and the failure page).
    std::string ReadPath();
    // HTMLPATH, read on first use and kept (read again only while empty).
    std::string HtmlPath();

private:
    std::mutex mutex_;
    std::string path_;
    std::string htmlPath_;
};

}  // namespace kovax::userpages
