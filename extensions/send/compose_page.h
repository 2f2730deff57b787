#pragma once
// The compose page: the user's compose.htm with a mail filled in. It serves a
// new mail, a reply, a forward, a draft opened again, and a refused send shown
// again with everything typed kept.
//
// The template stays a plain form the address book can fill the old way: the
// inputs carry no values, and what only some mails need lies in blocks written
// as HTML comments, which the address book leaves as they are and a browser
// does not show. RenderComposePage opens the blocks a mail needs:
//   <!--hidden-->              the hidden fields (INREPLYTO, REFERENCES, ORIGBOX, ...)
//   <!--[notice ... notice]--> shown above the form when there is a notice: {{NOTICE}}
//   <!--[forward ... forward]--> the forward mode choice: {{?INLINE}}, {{?ATTACHED}}
//   <!--[kept ... kept]-->     once when attachments are offered (their heading)
//   <!--[keep ... keep]-->     once per attachment offered: {{NUMBER}}, {{NAME}}, {{SIZE}}
// Fields are those of the list pages' templates (userpages::FillFields).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovax::send {

// The values MODE takes on the form.
inline constexpr std::string_view kModeNew = "new";
inline constexpr std::string_view kModeReply = "reply";
inline constexpr std::string_view kModeForwardInline = "forward-inline";
inline constexpr std::string_view kModeForwardAttach = "forward-attach";

// An attachment the server holds (of the draft, or of the original when
// forwarding inline) offered as a ticked KEEP box.
struct KeptAttachment {
    int number = 0;     // 1-based, in the order SourceAttachments lists them
    std::string name;   // Shift-JIS, as the sender named it
    uint64_t size = 0;  // decoded bytes
};

// One mail on the compose page. Texts are Shift-JIS; characters Shift-JIS
// lacks may stand as numeric character references ("&#x1F600;"), which the
// page shows as the characters.
struct ComposeFill {
    std::string to, cc, bcc, subject, body;
    std::string identity;    // the IDENTITY chosen ("" or a bad value: the default)
    std::string inReplyTo;   // header values: ids in angle brackets
    std::string references;
    std::string origBox;     // the original (a reply's or forward's), for its mark and for forwarding
    std::string origFile;
    std::string mode{kModeNew};
    std::string draftFile;   // the stored name of the draft being edited, in the box "draft"
    std::vector<KeptAttachment> attachments;
};

// The whole page (Shift-JIS) from the compose.htm of the user whose directory
// is `userDir` (its pages lie under HTMLPATH as the data lies under PATH),
// with its identity choice and every value escaped. `notice` is HTML, already
// escaped, shown above the form (empty: none). Empty when the template cannot
// be read.
std::string RenderComposePage(const std::string& userDir, const ComposeFill& fill, std::string_view notice);

// The same from a template text the caller read.
std::string FillComposeTemplate(std::string_view tmpl, const std::string& userDir, const ComposeFill& fill,
                                std::string_view notice);

}  // namespace kovax::send
