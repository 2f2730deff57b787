// The exports that work on a whole box.
#include "common/counter_file.h"
#include "mailmanager/export_guard.h"
#include "mailmanager/mailbox/mailbox_generator.h"
#include "mailmanager/tessivar.h"

namespace {

using kovax::mailbox::CMailboxGenerator;
using kovax::tessivar::ArgumentText;

// Runs `work` on the box the arguments name. A call that did the rest of the box
// despite a failure still leaves that failure as the last error.
template <class Work>
void OnBox(const char* sourceDir, const char* pageDir, const char* pattern, CMailboxGenerator::Templates templates,
           Work&& work) {
    // GuardExport catches any exception, so a failure while building the generator or doing the
    // work only sets the last-error text, and the export's result keeps whatever value it had
    // then.
    kovax::tessivar::GuardExport([&] {
        // The generator notes each message's failure in the same thread record that
        // Tessivar_LastError reads, so one bad message is reported without stopping the rest of
        // the box.
        CMailboxGenerator generator(ArgumentText(sourceDir), ArgumentText(pageDir), ArgumentText(pattern),
                                    kovax::tessivar::CallFailure(), std::move(templates));
        work(generator);
    });
}

}  // namespace

extern "C" int32_t Tessivar_GenerateHTML(const char* sourceDir, const char* pageDir, const char* pattern,
                                         const char* pageTemplate, const char* linkFormat,
                                         const char* attachmentLinkFormat) {
    // Stays 0 when the generator cannot be built or page generation throws before returning.
    int32_t written = 0;
    OnBox(sourceDir, pageDir, pattern,
          {ArgumentText(pageTemplate), ArgumentText(linkFormat), ArgumentText(attachmentLinkFormat)},
          [&](CMailboxGenerator& box) {
              written = box.GeneratePages();
              // Runs after the pages and summary are written so that the size includes them; the
              // counter file itself counts as 0.
              box.WriteBoxSize(box.PageDir().Text() + kovax::kCounterFileName);
          });
    return written;
}

extern "C" int32_t Tessivar_MakeSortedSummary(const char* sourceDir, const char* pageDir, const char* pattern,
                                              const char* linkFormat, int32_t sortField, int32_t order) {
    // Only the link format is used, for the summary rows; the page and attachment formats stay
    // empty because no pages are written here.
    OnBox(sourceDir, pageDir, pattern, {{}, ArgumentText(linkFormat), {}},
          [&](CMailboxGenerator& box) { box.MakeSortedSummary(sortField, order); });
    // Always 0; a failure shows only through Tessivar_LastError.
    return 0;
}

extern "C" int32_t Tessivar_WriteToFiles(const char* sourceDir, const char* pageDir, const char* pattern) {
    int32_t exported = 0;
    // Empty templates, because the box export writes header, part and list files rather than
    // pages.
    OnBox(sourceDir, pageDir, pattern, {}, [&](CMailboxGenerator& box) { exported = box.WriteToFiles(); });
    return exported;
}
