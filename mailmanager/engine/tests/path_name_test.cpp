/*
 * Checks PathName on a table of paths: FileNamePart is what follows the last separator, and
 * ReplaceExtension rewrites from the last dot; a second test covers the default separator and
 * AssignDir against Assign.
 */
#include "mailmanager/engine/path_name.h"

#include <gtest/gtest.h>

namespace kovax::engine {
namespace {

TEST(PathName, FileNamePartAndExtension) {
    struct Case {
        std::string text, fileName, withHdr;
    } cases[] = {
        {"/mail/in/msg1.eml", "msg1.eml", "/mail/in/msg1.hdr"},
        {"/mail/in/readme", "readme", "/mail/in/readme"},
        {"msg.eml", "msg.eml", "msg.hdr"},
        {"/mail/in.box/readme", "readme", "/mail/in.hdr"},  // the last dot may lie in a directory
        {"/mail/in/", "", "/mail/in/"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        PathName path(c.text);
        EXPECT_EQ(path.FileNamePart(), c.fileName) << c.text;
        // With no dot in the text, as in "readme" or "/mail/in/", the text stays as it was.
        path.ReplaceExtension("hdr");
        EXPECT_EQ(path.Text(), c.withHdr) << c.text;
    }
}

TEST(PathName, AssignDirEndsInOneSeparator) {
    PathName path;
    // AssignDir appends '/' only when it is missing; Assign keeps the text as given.
    EXPECT_EQ(path.Separator(), '/');
    path.AssignDir("/mail");
    EXPECT_EQ(path.Text(), "/mail/");
    path.AssignDir("/mail/");
    EXPECT_EQ(path.Text(), "/mail/");
    path.AssignDir("");
    EXPECT_EQ(path.Text(), "");
    path.Assign("/mail");
    EXPECT_EQ(path.Text(), "/mail");
}

}  // namespace
}  // namespace kovax::engine
