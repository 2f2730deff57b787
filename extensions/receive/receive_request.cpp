#include "extensions/receive/receive_request.h"

#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include "common/config.h"
#include "common/counter_file.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "extensions/receive/quota_page.h"
#include "mailmanager/tessivar.h"
#include "pop3/fennick.h"

namespace kovax::receive {

namespace {

constexpr char kHtmlHeader[] = "Content-Type: text/html\r\n\r\n";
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

void ReplaceMarkers(std::string& text, bool all) {
    for (size_t at = text.find(kBoxMarker); at != std::string::npos; at = text.find(kBoxMarker, at)) {
        text.replace(at, kBoxMarker.size(), kBoxWord);
        if (!all) return;
        at += kBoxWord.size();
    }
}

int SendPage(bridge::HandlerContext& request, int32_t& headerLength, const std::string& file) {
    request.WriteText(kHtmlHeader);
    headerLength = sizeof kHtmlHeader - 1;
    request.WriteFileToOutput(file);  // a missing file leaves the body empty
    request.SetResult(bridge::kResultSend);
    return 1;
}

int SendFailurePage(bridge::HandlerContext& request, int32_t& headerLength, const std::string& dataDir) {
    return SendPage(request, headerLength, JoinPath(dataDir, "failed.htm"));
}

// True (and the over-quota page written) when the user's total exceeds the quota.
bool AnswerOverQuota(bridge::HandlerContext& request, int32_t& headerLength, const std::string& dataDir,
                     const std::string& userDir, const AccountFile& account) {
    // A quota beyond what a 32-bit total can reach means no limit, never a smaller one.
    const uint32_t limit = static_cast<uint32_t>(
        std::min<uint64_t>(account.QuotaBytes(), std::numeric_limits<uint32_t>::max()));
    const std::optional<uint32_t> total = ReadCounter(userDir);
    if (!total || *total <= limit) return false;
    request.WriteText(kHtmlHeader);
    headerLength = sizeof kHtmlHeader - 1;
    const std::optional<std::string> page = ReadTextFile(JoinPath(dataDir, "boxfailed.htm"));
    const std::string body = page ? FillOverQuotaPage(*page, *total, limit) : std::string(kDefaultOverQuotaPage);
    request.WriteText(body.c_str());
    request.SetResult(bridge::kResultSend);
    return true;
}

// Fetches every account into the in box and rebuilds its pages and the user's
// total. False when a template is missing; what was fetched stays in the box and
// the next request builds its pages.
bool FetchAndBuild(const std::string& userDir, const AccountFile& account, const ReceiveOptions& options) {
    const std::string inbox = JoinPath(userDir, kInbox);
    for (const Pop3Account& pop3 : account.AccountsInUse()) options.retrieve(pop3, inbox);

    std::array<std::string, 3> templates;
    for (size_t i = 0; i < templates.size(); ++i) {
        std::optional<std::string> text = ReadTextFile(JoinPath(userDir, "temp" + std::to_string(i + 1) + ".htm"));
        if (!text) return false;
        // The page template names its box everywhere; the two link formats once.
        ReplaceMarkers(*text, /*all=*/i == 0);
        templates[i] = std::move(*text);
    }
    const std::string boxDir = inbox + "/";
    Tessivar_GenerateHTML(boxDir.c_str(), boxDir.c_str(), kMessagePattern, templates[0].c_str(),
                          templates[1].c_str(), templates[2].c_str());
    RecomputeUserTotal(userDir);
    return true;
}

}  // namespace

void RetrieveWithFennick(const Pop3Account& account, const std::string& inbox) {
    POP3_RetrieveAllMessages(account.server.c_str(), account.user.c_str(), account.password.c_str(),
                             inbox.c_str(), kMessageExtension, account.deleteAfterRetrieval ? 1 : 0);
}

int HandleReceive(bridge::HandlerContext& request, int32_t& headerLength, const ReceiveOptions& options) {
    const std::string dataDir = ReadConfig("PATH");
    const std::string user = request.GetParam("USER");
    const int method = request.MethodCode();
    if ((method != bridge::kMethodPost && method != bridge::kMethodGet) || user.empty() ||
        request.GetParam("TYPE") != kCommand) {
        return SendFailurePage(request, headerLength, dataDir);
    }
    const std::string userDir = UserDirectory(dataDir, user);
    const AccountFile account = ReadAccountFile(userDir);
    if (AnswerOverQuota(request, headerLength, dataDir, userDir, account)) return 1;

    {
        // Two fetches of one user would store into the same box and rewrite the
        // same pages and counters; the later one waits, and after a long wait
        // shows the box as the other request is leaving it.
        UserLock lock(userDir, options.lockWait);
        if (!lock.Held() && !lock.TimedOut()) return SendFailurePage(request, headerLength, dataDir);
        if (lock.Held() && !FetchAndBuild(userDir, account, options)) return 0;
    }
    return SendPage(request, headerLength, JoinPath(JoinPath(userDir, kInbox), kSummaryFile));
}

}  // namespace kovax::receive
