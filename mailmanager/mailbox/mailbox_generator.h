#pragma once
// The work of one call on a box: which messages get pages, the summary, the box
// size file and the box export. Lives for the duration of that call.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mailmanager/engine/path_name.h"
#include "platform/failure_record.h"

namespace kovax {
class FileGroup;
}  // namespace kovax

namespace kovax::engine {
class MailMessage;
struct EngineSettings;
}  // namespace kovax::engine

namespace kovax::mailbox {

enum class SummaryColumn;

class CMailboxGenerator {
public:
    struct Templates {
        std::string pageTemplate;          // head format of new message pages
        std::string linkFormat;            // one "%s": a page file name as a summary link
        std::string attachmentLinkFormat;  // the engine's attachment link format for new pages
    };

    // Directory texts get a trailing separator unless empty (then names are
    // relative to the current directory). Failures are noted in `failures`: a
    // message that could not be read is left out, one whose page could not be
    // written keeps its row, and the rest of the box is still done.
    CMailboxGenerator(std::string_view sourceDir, std::string_view pageDir, std::string_view pattern,
                      FailureRecord& failures, Templates templates = {});
    ~CMailboxGenerator();

    // Removes what a killed build left (temporary files unchanged for a minute,
    // attachment files of a page that never got its name), writes the page of
    // every listed message without one (or with an empty one) and rebuilds the
    // summary in listing order. Returns the pages written.
    int32_t GeneratePages();

    // Writes the page of each of `names` (messages of the source directory)
    // that has none, without reading the rest of the box: what a message moved
    // in needs. Returns the summary entries of those that could be read.
    std::vector<std::string> WritePagesOf(const std::vector<std::string>& names);

    // Rewrites the summary with its entries ordered by `sortField` (1 From name,
    // 2 Subject, otherwise date key); `order` 0 ascending, 1 descending, any other
    // value no rows.
    void MakeSortedSummary(int32_t sortField, int32_t order);

    // Writes every listed message's header, part and list files into the page
    // directory. Returns the messages exported.
    int32_t WriteToFiles();

    // Replaces `path` with the total size of the files directly in the page
    // directory, the file at `path` and temporary files counting 0, as 4 bytes
    // little-endian. A total beyond 32 bits stays at the largest count. Returns
    // the total.
    uint32_t WriteBoxSize(const std::string& path);

    // The summary row of `message`, linked to its page.
    std::string BuildSummaryRow(const engine::MailMessage& message) const;

    const engine::PathName& PageDir() const { return pageDir_; }

private:
    void ListMessages();
    void ListMessagesWithPageSizes();
    bool PageMissing(const std::string& pageName) const;
    void RemoveLeftovers();
    bool WritePage(engine::MailMessage& message, const std::string& path);
    std::shared_ptr<const engine::EngineSettings> PartFileSettings(bool forPages);
    bool IsReservedName(std::string_view name) const;
    void WriteSummaryFile(SummaryColumn column, const std::vector<std::string>& entries, bool reversed);

    engine::PathName sourceDir_;
    engine::PathName pageDir_;
    std::string pattern_;
    Templates templates_;
    std::vector<std::string> messages_;       // message file names in listing order
    std::vector<std::string> reservedNames_;  // lower case, sorted; made when first needed
    // Sizes of the files in the page directory while nothing but the summary has
    // changed there since they were listed; the box size is then summed from them.
    std::optional<std::unordered_map<std::string, int64_t>> pageDirSizes_;
    std::shared_ptr<const engine::EngineSettings> settings_;
    FileGroup* pageGroup_ = nullptr;  // holds the attachment files of the page being written
    FailureRecord& failures_;
};

}  // namespace kovax::mailbox
