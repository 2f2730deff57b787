#pragma once
// One contact as the file readers find it, before it becomes an entry: every
// text in UTF-8, nothing cut yet.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovax::addressbook {

// Past these an uploaded file is refused whole, with a message saying so.
inline constexpr size_t kMaxImportBytes = 5 * 1024 * 1024;
inline constexpr size_t kMaxImportContacts = 10000;

struct Contact {
    size_t line = 0;  // the line of the file where the contact starts, from 1
    std::string name;
    std::string reading;  // how the name is read, in kana as the file gave it
    std::vector<std::string> emails;  // the preferred one first
    std::vector<std::string> phones;
    std::vector<std::string> faxes;
    std::string company;
    std::string department;
    std::string title;
    std::string address;
    std::string note;
};

enum class ProblemKind {
    kOutsideCard,     // a line between vCards that is not one
    kNoColon,         // a vCard line with no property value
    kUnclosedCard,    // BEGIN:VCARD without END:VCARD
    kUnclosedQuote,   // a CSV field whose quote never closes
    kNoHeader,        // a CSV file without a header row naming any known column
};

struct ReadProblem {
    size_t line = 0;
    ProblemKind kind;
    std::string text;  // the start of the line, UTF-8, for the page
};

enum class FileFormat { kVCard, kCsv };

struct ReadResult {
    FileFormat format = FileFormat::kCsv;
    std::vector<Contact> contacts;
    std::vector<ReadProblem> problems;
    bool tooManyContacts = false;  // reading stopped past kMaxImportContacts
};

// The first bytes of a line, kept for the page.
std::string LineExcerpt(std::string_view line);

// A contact's name from its family and given names when the file gives no whole
// one: family name first for Japanese names, given name first for Latin ones.
std::string JoinName(const std::string& family, const std::string& given);

// The parts that are not empty, with a space between each two.
std::string JoinNonEmpty(const std::vector<std::string_view>& parts);

}  // namespace kovax::addressbook
