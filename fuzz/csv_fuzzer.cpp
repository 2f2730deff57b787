// The CSV reader on arbitrary bytes, decoded as an upload is. Records never
// start past the file's last line, and the contacts read are at most the rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extensions/addressbook/csv_reader.h"
#include "extensions/addressbook/text_encoding.h"

using namespace kovax::addressbook;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = DecodeToUtf8(bytes, DetectTextEncoding(bytes));
    size_t unclosed = 0;
    const std::vector<CsvRecord> records = SplitCsv(text, unclosed);
    const size_t lines = size_t(std::count(text.begin(), text.end(), '\n')) + 1;
    for (const CsvRecord& r : records) {
        if (r.line == 0 || r.line > lines || r.fields.empty()) std::abort();
    }
    if (unclosed > lines) std::abort();
    const ReadResult read = ReadCsv(text);
    if (read.contacts.size() + read.problems.size() > records.size()) std::abort();
    return 0;
}
