#pragma once
// The page templates an installation is given: a directory of template files and
// its MANIFEST, one "<file name> <where>" per line ("#" starts a comment), where
// <where> is data (PATH), html (HTMLPATH), user-data (PATH/USER/<user>) or
// user-html (HTMLPATH/USER/<user>). A name may hold directories below its place
// ("static/kovax.css"), none of them hidden. A user's templates name their user
// by kUserMarker, which installing them for a user replaces.
//
// What was installed is recorded as "<sha256> <where> <name>" lines in a
// ".templates" file (PATH for the shared ones, the user directory for a user's),
// so a later install replaces a template only while it is as installed: a file
// the administrator changed stays unless forced.
#include <string>
#include <vector>

namespace kovax::ctl {

inline constexpr const char* kUserMarker = "@@USER@@";

enum class TemplatePlace { kData, kHtml, kUserData, kUserHtml };

struct TemplateFile {
    std::string name;
    TemplatePlace place = TemplatePlace::kData;
    std::string content;
};

const char* PlaceName(TemplatePlace place);

// Reads MANIFEST of `dir` and every file it names. False with `error` naming the
// file and line of the first problem.
bool LoadTemplates(const std::string& dir, std::vector<TemplateFile>& templates, std::string& error);

struct InstallReport {
    std::vector<std::string> installed;  // paths written, new or updated
    std::vector<std::string> kept;       // paths changed here and left alone
    std::vector<std::string> failed;     // "path: reason"
};

// Installs the templates of the two places given into `dataDir` / `htmlDir`
// (the places' directories for this install), recording them in
// `recordDir`/.templates.
void InstallTemplates(const std::vector<TemplateFile>& templates, TemplatePlace dataPlace, const std::string& dataDir,
                      TemplatePlace htmlPlace, const std::string& htmlDir, const std::string& recordDir, bool force,
                      InstallReport& report);

// SHA-256 of `bytes` as lower-case hex.
std::string Sha256Hex(const std::string& bytes);

}  // namespace kovax::ctl
