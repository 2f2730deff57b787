#pragma once
// What went wrong in one library call, kept for the caller to read afterwards
// (the libraries' LastError exports). The first failure of a call wins: it names
// the cause, and what fails after it is mostly its consequence.
#include <exception>
#include <string>
#include <string_view>

namespace kovax {

class FailureRecord {
public:
    void Clear() noexcept { text_.clear(); }
    // Keeps `prefix` + `text` when nothing is recorded since the last Clear.
    // Never throws: without memory for the text, the failure goes unnamed.
    void Note(std::string_view text, std::string_view prefix = {}) noexcept {
        if (!text_.empty()) return;
        try {
            text_.reserve(prefix.size() + text.size());
            text_.append(prefix).append(text);
        } catch (...) {
            text_.clear();
        }
    }
    bool Empty() const noexcept { return text_.empty(); }
    // Valid until the next Clear or Note.
    const std::string& Text() const noexcept { return text_; }

private:
    std::string text_;
};

// Runs `body` as one library call: `record` is cleared first, and an exception
// from `body` is recorded (its text after `prefix`) instead of leaving. True
// when `body` returned.
template <class Body>
bool RunRecorded(FailureRecord& record, std::string_view prefix, Body&& body) noexcept {
    record.Clear();
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        record.Note(e.what(), prefix);
    } catch (...) {
        record.Note("unexpected failure", prefix);
    }
    return false;
}

}  // namespace kovax
