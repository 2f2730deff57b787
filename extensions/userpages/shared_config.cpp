#include "extensions/userpages/shared_config.h"

#include "common/config.h"

namespace kovax::userpages {

std::string SharedConfig::Path() {
    {
        std::lock_guard lock(mutex_);
        if (!path_.empty()) return path_;
    }
    return ReadPath();
}

std::string SharedConfig::ReadPath() {
    // The file is read outside the lock; only the exchange of the value is guarded.
    std::string value = ReadConfig("PATH");
    std::lock_guard lock(mutex_);
    path_ = value;
    return value;
}

std::string SharedConfig::HtmlPath() {
    {
        std::lock_guard lock(mutex_);
        if (!htmlPath_.empty()) return htmlPath_;
    }
    std::string value = ReadConfig("HTMLPATH");
    std::lock_guard lock(mutex_);
    if (htmlPath_.empty()) htmlPath_ = value;
    return htmlPath_;
}

}  // namespace kovax::userpages
