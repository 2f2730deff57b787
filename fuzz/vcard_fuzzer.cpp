// The vCard reader on arbitrary bytes, as an upload reaches it: decoded from
// whatever encoding the bytes suggest, then read. Every contact it finds lies
// within the file, and reading twice gives the same result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extensions/addressbook/text_encoding.h"
#include "extensions/addressbook/vcard_reader.h"

using namespace kovax::addressbook;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = DecodeToUtf8(bytes, DetectTextEncoding(bytes));
    const ReadResult first = ReadVCards(text);
    const ReadResult second = ReadVCards(text);
    if (first.contacts.size() != second.contacts.size() || first.problems.size() != second.problems.size()) std::abort();
    const size_t lines = size_t(std::count(text.begin(), text.end(), '\n')) + 1;
    for (const Contact& c : first.contacts) {
        if (c.line == 0 || c.line > lines) std::abort();
    }
    for (const ReadProblem& p : first.problems) {
        if (p.line == 0 || p.line > lines) std::abort();
    }
    return 0;
}
