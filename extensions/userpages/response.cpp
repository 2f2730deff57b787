/*
 * Answers one request: Header finishes a header block into the request and its header-length slot,
 * and Text writes the page. Done, PostOnly, NoData and Failure set the request's result and return
 * 1, or return 0 when something could not be done. NoData and Failure first throw away whatever
 * output was begun, then send a fresh HTML header and their own page.
 */
#include "extensions/userpages/response.h"

#include "common/user_tree.h"

namespace kovax::userpages {

namespace {

constexpr std::string_view kNoDataPage = "<HTML><BODY bgcolor=\"#FFFFFF\"><H1>No Data</H1></BODY></HTML>";

// WriteText takes a NUL-terminated text of limited length.
constexpr size_t kPiece = 32 * 1024;

}  // namespace

bool Response::Header(bridge::HeaderBlock header, bool withHtmlType) {
    if (withHtmlType) header.ContentType("text/html");
    return header.Finish(request_, headerLength_);
}

void Response::Text(std::string_view text) {
    // The text goes out in pieces of at most kPiece bytes. A 70000-byte text goes as pieces
    // starting at 0, 32768 and 65536, the last one 4464 bytes long.
    for (size_t at = 0; at < text.size(); at += kPiece) {
        // The copy gives each piece the NUL ending that WriteText needs.
        const std::string piece(text.substr(at, kPiece));
        request_.WriteText(piece.c_str());
    }
}

bool Response::File(const std::string& path) { return !path.empty() && request_.WriteFileToOutput(path); }

int Response::Done() {
    request_.SetResult(bridge::kResultSend);
    return 1;
}

int Response::PostOnly() {
    if (!request_.DiscardOutput()) return 0;
    request_.SetResult(bridge::kResultPostOnly);
    return 1;
}

int Response::NoData() {
    // Discarding the output begun so far is what lets a command that has already sent its header
    // still end with this page.
    if (!request_.DiscardOutput() || !HtmlHeader()) return 0;
    Text(kNoDataPage);
    return Done();
}

int Response::Failure() {
    const std::string dataDir = config_.ReadPath();
    // PATH is read again here rather than taken from the copy SharedConfig keeps. An empty path
    // makes File refuse the page, and the result is 0.
    if (!request_.DiscardOutput() || !HtmlHeader() || !File(JoinPath(dataDir, "failed.htm"))) return 0;
    return Done();
}

}  // namespace kovax::userpages
