#include "extensions/receive/receive_request.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include "boxops/box_ops.h"
#include "bridge/header_block.h"
#include "common/config.h"
#include "common/counter_file.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "extensions/receive/quota_page.h"
#include "imap/imap_address.h"
#include "imap/imap_fetch.h"
#include "mailindex/mail_index.h"
#include "mailmanager/tessivar.h"
#include "platform/html_text.h"
#include "pop3/fennick.h"

namespace kovax::receive {

namespace {

constexpr std::string_view kCommand = "RECIEVEMAIL";
constexpr std::string_view kBoxWord = "IN";
constexpr std::string_view kBoxMarker = "TTTTT";
constexpr const char* kInbox = "in";
constexpr const char* kSummaryFile = "summary.htm";
constexpr const char* kMessagePattern = "*.eml";
constexpr const char* kMessageExtension = ".eml";

// The whole file; nothing when it cannot be opened.
std::optional<std::string> ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ReplaceFirstMarker(std::string& text) {
    const size_t at = text.find(kBoxMarker);
    if (at != std::string::npos) text.replace(at, kBoxMarker.size(), kBoxWord);
}

// "Content-Type: text/html", the header of every page of this extension.
bool WriteHtmlHeader(bridge::HandlerContext& request, int32_t& headerLength) {
    bridge::HeaderBlock header;
    header.ContentType("text/html");
    return header.Finish(request, headerLength);
}

int SendPage(bridge::HandlerContext& request, int32_t& headerLength, const std::string& file) {
    if (!WriteHtmlHeader(request, headerLength)) return 0;
    request.WriteFileToOutput(file);  // a missing file leaves the body empty
    request.SetResult(bridge::kResultSend);
    return 1;
}

int SendFailurePage(bridge::HandlerContext& request, int32_t& headerLength, const std::string& dataDir) {
    return SendPage(request, headerLength, JoinPath(dataDir, "failed.htm"));
}

// The over-quota page when the user's total exceeds the quota; nothing when the
// user is within it.
std::optional<std::string> OverQuotaPage(const std::string& dataDir, const std::string& userDir,
                                         const AccountFile& account) {
    // A quota beyond what a 32-bit total can reach means no limit, never a smaller one.
    const uint32_t limit = static_cast<uint32_t>(
        std::min<uint64_t>(account.QuotaBytes(), std::numeric_limits<uint32_t>::max()));
    const std::optional<uint32_t> total = ReadCounter(userDir);
    if (!total || *total <= limit) return std::nullopt;
    const std::optional<std::string> page = ReadTextFile(JoinPath(dataDir, "boxfailed.htm"));
    return page ? FillOverQuotaPage(*page, *total, limit) : std::string(kDefaultOverQuotaPage);
}

std::string LateAccountFailure(std::chrono::milliseconds deadline) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
    return "not fetched: the receive took longer than " +
           (seconds > 0 ? std::to_string(seconds) + " s" : std::to_string(deadline.count()) + " ms");
}

// Fetches every account into the in box and rebuilds its pages and the user's
// total. False when a template is missing; what was fetched stays in the box and
// the next request builds its pages.
bool FetchAndBuild(const std::string& userDir, const AccountFile& account, const ReceiveOptions& options,
                   std::vector<std::pair<std::string, std::string>>& failures) {
    const std::string inbox = JoinPath(userDir, kInbox);
    const auto deadline = std::chrono::steady_clock::now() + options.deadline;
    for (const Pop3Account& pop3 : account.AccountsInUse()) {
        // The user's lock is held all along: slow servers must not keep it for good.
        std::string failure = std::chrono::steady_clock::now() < deadline ? options.retrieve(pop3, inbox)
                                                                          : LateAccountFailure(options.deadline);
        if (!failure.empty()) failures.emplace_back(pop3.server, std::move(failure));
    }

    std::array<std::string, 3> templates;
    for (size_t i = 0; i < templates.size(); ++i) {
        std::optional<std::string> text = ReadTextFile(JoinPath(userDir, "temp" + std::to_string(i + 1) + ".htm"));
        if (!text) {
            mailindex::NoteStored(userDir, kInbox);
            return false;
        }
        // The page template names its box everywhere; the two link formats once.
        if (i == 0) {
            ReplaceAll(*text, kBoxMarker, kBoxWord);
        } else {
            ReplaceFirstMarker(*text);
        }
        templates[i] = std::move(*text);
    }
    const std::string boxDir = inbox + "/";
    Tessivar_GenerateHTML(boxDir.c_str(), boxDir.c_str(), kMessagePattern, templates[0].c_str(),
                          templates[1].c_str(), templates[2].c_str());
    // After the pages too, so the box's mark the index takes is its last.
    mailindex::NoteStored(userDir, kInbox);
    RecomputeUserTotal(userDir);
    boxops::AutoEmptyTrash(userDir);
    return true;
}

}  // namespace

std::string RetrieveWithFennick(const Pop3Account& account, const std::string& inbox) {
    POP3_RetrieveAllMessages(account.server.c_str(), account.user.c_str(), account.password.c_str(),
                             inbox.c_str(), kMessageExtension, account.deleteAfterRetrieval ? 1 : 0);
    return POP3_LastError();
}

std::string RetrieveWithImap(const Pop3Account& account, const std::string& inbox) {
    FailureRecord failures;
    imap::FetchImapAccount(imap::AccountFromEnvironment(account.server, account.user, account.password), inbox,
                           kMessageExtension, account.deleteAfterRetrieval, failures);
    return failures.Text();
}

std::string RetrieveAccount(const Pop3Account& account, const std::string& inbox) {
    return imap::IsImapServerText(account.server) ? RetrieveWithImap(account, inbox)
                                                  : RetrieveWithFennick(account, inbox);
}

std::string FailureNotice(const std::vector<std::pair<std::string, std::string>>& failures) {
    if (failures.empty()) return {};
    std::string notice = "<div class=\"fetch-failure\" style=\"border:1px solid #c00;padding:4px\">\n";
    for (const auto& [server, failure] : failures)
        notice += "<p>" + HtmlText(server) + ": " + HtmlText(failure) + "</p>\n";
    return notice + "</div>\n";
}

void WriteLongText(bridge::HandlerContext& request, std::string_view text) {
    // Pieces well under the limit; a NUL in the text would end a piece early.
    constexpr size_t kPiece = bridge::kMaxWriteText / 2;
    std::string piece;
    for (size_t at = 0; at < text.size(); at += kPiece) {
        piece.assign(text.substr(at, kPiece));
        request.WriteText(piece.c_str());
    }
}

int HandleReceive(bridge::HandlerContext& request, int32_t& headerLength, const ReceiveOptions& options) {
    const std::string dataDir = ReadConfig("PATH");
    const std::string user = request.GetParam("USER");
    // A fetch stores and may delete mail: never on a GET a link or an image can send.
    if (request.MethodCode() != bridge::kMethodPost) {
        request.SetResult(bridge::kResultPostOnly);
        return 1;
    }
    if (user.empty() || request.GetParam("TYPE") != kCommand) return SendFailurePage(request, headerLength, dataDir);
    const std::string userDir = UserDirectory(dataDir, user);
    const AccountFile account = ReadAccountFile(userDir);
    if (const std::optional<std::string> page = OverQuotaPage(dataDir, userDir, account)) {
        if (!WriteHtmlHeader(request, headerLength)) return 0;
        WriteLongText(request, *page);
        request.SetResult(bridge::kResultSend);
        return 1;
    }

    std::vector<std::pair<std::string, std::string>> failures;
    {
        // Two fetches of one user would store into the same box and rewrite the
        // same pages and counters; the later one waits, and after a long wait
        // shows the box as the other request is leaving it.
        UserLock lock(userDir, options.lockWait);
        if (!lock.Held() && !lock.TimedOut()) return SendFailurePage(request, headerLength, dataDir);
        if (lock.Held() && !FetchAndBuild(userDir, account, options, failures)) return 0;
    }
    if (!WriteHtmlHeader(request, headerLength)) return 0;
    WriteLongText(request, FailureNotice(failures));
    request.WriteFileToOutput(JoinPath(JoinPath(userDir, kInbox), kSummaryFile));  // missing: empty body
    request.SetResult(bridge::kResultSend);
    return 1;
}

}  // namespace kovax::receive
