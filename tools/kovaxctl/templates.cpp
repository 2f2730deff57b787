/*
 * Loads a set of page templates from a directory's MANIFEST and installs the ones of two chosen
 * places into their target directories. LoadTemplates checks each manifest line's place and name
 * and reads the named file's bytes into a TemplateFile. InstallTemplates then compares, per file,
 * three SHA-256 values: the wanted content, the file now at the target, and the hash recorded for
 * it in the ".templates" record. Those decide whether the file is written, left alone or only
 * recorded. The record is read once and rewritten after the loop only if some entry changed, so it
 * is the state one install run passes to the next.
 */
#include "tools/kovaxctl/templates.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <openssl/evp.h>

#include "common/user_tree.h"
#include "platform/replacing_file.h"

namespace kovax::ctl {

namespace {

constexpr const char* kManifestName = "MANIFEST";
constexpr const char* kRecordName = ".templates";

// Reads the whole file as bytes. Returns false only when the file cannot be opened or the read
// fails; callers that report failure use errno right after this call.
bool ReadFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Accepts only the exact, case-sensitive strings PlaceName gives, so the MANIFEST words and the
// record's <where> words are the same set. `place` is left untouched when nothing matches.
bool ParsePlace(const std::string& word, TemplatePlace& place) {
    for (TemplatePlace p : {TemplatePlace::kData, TemplatePlace::kHtml, TemplatePlace::kUserData,
                            TemplatePlace::kUserHtml}) {
        if (word == PlaceName(p)) {
            place = p;
            return true;
        }
    }
    return false;
}

// A template's name is a path below its place ("static/kovax.css"): no
// component empty or hidden (no ".." either), no control characters.
bool IsSafeName(const std::string& name) {
    if (name.empty()) return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        // Splits on '/', so an empty component comes from a leading, trailing or doubled slash:
        // "a//b" yields "a", "" and "b", and is refused.
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // A leading dot refuses ".", ".." and hidden names in one test; "static/.hidden" fails on
        // its second component.
        if (part.empty() || part.front() == '.') return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (const char c : name) {
        // Only bytes below 0x20 and DEL are refused; bytes of 0x80 and above pass.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

using Record = std::map<std::string, std::string>;  // "<where> <name>" -> sha256

// A missing record file gives an empty map, so every existing target then counts as not as
// installed. Lines are read as three whitespace-separated words in a row, and a later duplicate
// key overwrites an earlier one.
Record ReadRecord(const std::string& dir) {
    Record record;
    std::string text;
    if (!ReadFile(JoinPath(dir, kRecordName), text)) return record;
    std::istringstream in(text);
    std::string hash, where, name;
    while (in >> hash >> where >> name) record[where + " " + name] = hash;
    return record;
}

bool WriteBytes(const std::string& path, const std::string& bytes, mode_t mode) {
    std::error_code ignored;
    // An error making the parent directories is ignored here; it then shows up as the failed Open
    // below, which leaves errno for the caller's report.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    ReplacingFile file;
    if (!file.Open(path, mode)) return false;
    file.Writer().WriteRaw(bytes);
    return file.Commit(true);
}

}  // namespace

// These strings are both the MANIFEST's place words and the record's <where> field, so renaming
// one orphans entries in existing .templates files. A value outside the enum gives "".
const char* PlaceName(TemplatePlace place) {
    switch (place) {
        case TemplatePlace::kData: return "data";
        case TemplatePlace::kHtml: return "html";
        case TemplatePlace::kUserData: return "user-data";
        case TemplatePlace::kUserHtml: return "user-html";
    }
    return "";
}

// Gives two lower-case hex digits per digest byte, high nibble first: a byte 0xAB becomes "ab",
// and the 32-byte SHA-256 digest becomes 64 characters.
std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// Appends to `templates` without clearing it. On the first bad line it stops, and the entries
// loaded before that line stay in the vector.
bool LoadTemplates(const std::string& dir, std::vector<TemplateFile>& templates, std::string& error) {
    const std::string manifest = JoinPath(dir, kManifestName);
    std::string text;
    if (!ReadFile(manifest, text)) {
        error = manifest + ": " + std::strerror(errno);
        return false;
    }
    std::istringstream in(text);
    std::string line;
    // `number` counts every physical line, blank and comment lines included, so errors point at
    // the real line: "# fine\nfailed.htm data\nfailed.htm somewhere\n" fails at 3.
    for (int number = 1; std::getline(in, line); ++number) {
        // '#' starts a comment anywhere on the line, so no template name can contain it.
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string name, where, extra;
        if (!(words >> name)) continue;
        TemplateFile file;
        // A line needs exactly two words, a known place and a name IsSafeName accepts. All these
        // failures give the same message.
        if (!(words >> where) || (words >> extra) || !ParsePlace(where, file.place) || !IsSafeName(name)) {
            error = manifest + ":" + std::to_string(number) +
                    ": expected \"<file name> data|html|user-data|user-html\"";
            return false;
        }
        file.name = name;
        const std::string path = JoinPath(dir, name);
        if (!ReadFile(path, file.content)) {
            error = manifest + ":" + std::to_string(number) + ": " + path + ": " + std::strerror(errno);
            return false;
        }
        templates.push_back(std::move(file));
    }
    return true;
}

// A file is written when its target is missing, when the target still matches the recorded hash,
// or when `force` is set. A target that already holds the wanted bytes is only recorded.
void InstallTemplates(const std::vector<TemplateFile>& templates, TemplatePlace dataPlace, const std::string& dataDir,
                      TemplatePlace htmlPlace, const std::string& htmlDir, const std::string& recordDir, bool force,
                      InstallReport& report) {
    Record record = ReadRecord(recordDir);
    bool recordChanged = false;
    for (const TemplateFile& file : templates) {
        // Templates of any other place are skipped. If both places are equal, the data directory
        // is used.
        if (file.place != dataPlace && file.place != htmlPlace) continue;
        const std::string target = JoinPath(file.place == dataPlace ? dataDir : htmlDir, file.name);
        const std::string key = std::string(PlaceName(file.place)) + " " + file.name;
        const std::string wanted = Sha256Hex(file.content);
        std::string present;
        // A target that cannot be read is treated as absent and written over.
        const bool exists = ReadFile(target, present);
        if (exists) {
            const std::string current = Sha256Hex(present);
            const auto it = record.find(key);
            // "As installed" means the record holds exactly the hash of what is on disk now. A
            // missing record entry therefore never counts as installed.
            const bool asInstalled = it != record.end() && it->second == current;
            if (current == wanted) {
                // The content is already right, for example put there by hand. It is adopted into
                // the record without a write and without a report entry.
                if (!asInstalled) record[key] = wanted, recordChanged = true;
                continue;
            }
            // The target differs both from the wanted content and from the record, so it was
            // changed by hand. It is kept and reported unless forced.
            if (!asInstalled && !force) {
                report.kept.push_back(target);
                continue;
            }
        }
        if (!WriteBytes(target, file.content, 0644)) {
            report.failed.push_back(target + ": " + std::strerror(errno));
            continue;
        }
        report.installed.push_back(target);
        // After a forced write the record holds the new hash, so the next unforced install treats
        // the file as installed and replaces it again.
        record[key] = wanted;
        recordChanged = true;
    }
    // The record is left untouched when nothing changed, so a run with no changes writes nothing
    // at all.
    if (!recordChanged) return;
    std::string text;
    // std::map iterates in key order, so the record is written sorted by "<where> <name>", one
    // "<hash> <where> <name>" line each.
    for (const auto& [key, hash] : record) text += hash + " " + key + "\n";
    // A failed record write is only reported. The templates already written stay in place, and
    // their hashes are not recorded.
    if (!WriteBytes(JoinPath(recordDir, kRecordName), text, 0644)) {
        report.failed.push_back(JoinPath(recordDir, kRecordName) + ": " + std::strerror(errno));
    }
}

}  // namespace kovax::ctl
