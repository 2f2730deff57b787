#pragma once
// How messages make threads: the subject a thread is known by when no id ties
// a message to it, and the reply order of one thread's rows.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mailindex/mail_index.h"

namespace kovax::mailindex {

struct SubjectKey {
    std::string base;    // the subject without reply and forward marks and a list tag, ASCII lower case
    bool reply = false;  // a reply or forward mark was taken off
};

// Takes off, as often as they come, "Re:", "Re[2]:", "Re(2):", "Fwd:", "Fw:"
// (any case), "転送:" and "返信:" (with an ASCII or full-width colon) and a
// bracketed list tag ("[ml:123]") before, between or after them; blanks
// (full-width ones too) collapse to one space.
SubjectKey BaseSubject(std::string_view subject);

enum class SubjectMarks { kReplyAndForward, kForward };

// `subject` (UTF-8) from where BaseSubject's leading marks and list tags end,
// as it stands: what a reply ("Re: ") or forward ("Fwd: ") puts its one mark
// before. kForward takes off only forward marks ("Fwd:", "Fw:", "転送:"), so a
// forwarded reply keeps its "Re:".
std::string_view SubjectWithoutMarks(std::string_view subject, SubjectMarks marks);

struct ThreadPlace {
    size_t row;  // index into the rows given
    int depth;
};

// The rows of one thread in reply order: each after the message it answers
// (In-Reply-To, else the nearest References entry present), replies to one
// message oldest first. Rows whose parent is missing hang under the thread's
// oldest such row; a link that would close a loop is dropped.
std::vector<ThreadPlace> ReplyOrder(const std::vector<MessageRow>& rows);

}  // namespace kovax::mailindex
