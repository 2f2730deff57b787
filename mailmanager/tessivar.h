#pragma once
// Tessivar, the mail manager library: stored messages as HTML pages, text and
// part files. C linkage; strings are NUL-terminated byte strings (Shift-JIS or
// ASCII) and directory paths end in "/".
//
// No call throws. A call that fails (a message file that cannot be read, an
// output file that cannot be created or written) stops without writing anything
// further; Tessivar_LastError() then tells why.
#include <cstdint>

#include "platform/export.h"

extern "C" {

// Writes the HTML page of `messagePath` to `pagePath`; attachments and inline
// images are written into `attachmentDir`. `headFormat` opens the page, each of
// its first five "%s" replaced by the message file name.
KOVAX_EXPORT void MailMessage_MailToHtml(const char* messagePath, const char* pagePath,
                                         const char* attachmentDir, const char* headFormat);

// Writes the plain-text form of the message body to `textPath`.
KOVAX_EXPORT void MailMessage_MailToText(const char* messagePath, const char* textPath);

// Writes every part of the message into its own file in `attachmentDir` and, when
// `listBuffer` is not null, copies the list of those files into it: at most
// `listSize` bytes, NUL-filled after a shorter list, unterminated when the list
// fills it. After a failure the buffer holds an empty list.
KOVAX_EXPORT void MailMessage_MailToFiles(const char* messagePath, const char* attachmentDir,
                                          char* listBuffer, int32_t listSize);

// Copies the file names of the message's attachments and inline images, one per
// line, into `listBuffer` as MailMessage_MailToFiles does; writes no file.
// Returns `listBuffer`.
KOVAX_EXPORT char* MailMessage_AttachmentList(const char* messagePath, char* listBuffer, int32_t listSize);

// Brings the web view of a box up to date: writes the page (and its attachment
// files) of every message matching `pattern` in `sourceDir` that has no page, or
// an empty one, in `pageDir`; rebuilds "summary.htm" there, one row per message in
// listing order, each linked through `linkFormat` (one "%s": the page file name);
// rewrites "counter.dat" with the size of `pageDir`. New pages open with
// `pageTemplate` and link attachments through `attachmentLinkFormat`. Returns the
// pages written. A message that cannot be read is left out and the rest of the
// box is built; Tessivar_LastError() then names the first failure.
KOVAX_EXPORT int32_t Tessivar_GenerateHTML(const char* sourceDir, const char* pageDir, const char* pattern,
                                           const char* pageTemplate, const char* linkFormat,
                                           const char* attachmentLinkFormat);

// Rewrites "summary.htm" in `pageDir` with the rows sorted by `sortField` (1 From
// name, 2 Subject, otherwise the date key), `order` 0 ascending, 1 descending,
// any other value no rows. Writes no page and no "counter.dat". Returns 0.
KOVAX_EXPORT int32_t Tessivar_MakeSortedSummary(const char* sourceDir, const char* pageDir,
                                                const char* pattern, const char* linkFormat,
                                                int32_t sortField, int32_t order);

// Writes, for every message matching `pattern` in `sourceDir`, its header file
// (base.hdr), its part files and its list file (base.lst) into `pageDir`,
// replacing earlier ones. Returns the number of messages exported.
KOVAX_EXPORT int32_t Tessivar_WriteToFiles(const char* sourceDir, const char* pageDir, const char* pattern);

// a + b + c with 32-bit wrap-around. (Its decorated Windows name cannot exist
// here: in an ELF symbol table "@" separates a symbol's version.)
KOVAX_EXPORT int32_t MySum(int32_t a, int32_t b, int32_t c);

// Why the calling thread's last Tessivar call failed; "" when it succeeded. The
// text stays valid until the thread's next Tessivar call.
KOVAX_EXPORT const char* Tessivar_LastError(void);

}  // extern "C"
