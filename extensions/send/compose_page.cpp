#include "extensions/send/compose_page.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>

#include "common/config.h"
#include "common/identities.h"
#include "common/user_tree.h"
#include "extensions/userpages/list_page.h"
#include "mailmanager/engine/charset_text.h"
#include "platform/file_name.h"
#include "platform/html_text.h"

namespace kovax::send {

namespace {

using Values = std::map<std::string, std::string, std::less<>>;

// A value for an attribute or element text: escaped, the references that
// stand for characters Shift-JIS lacks kept, so the field shows them.
std::string Escaped(std::string_view text) { return engine::HtmlTextKeepingReferences(text); }

// The start of the tag that `at` lies in, when it is a `tag` ("<input").
bool InTag(std::string_view page, size_t at, std::string_view tag) {
    const size_t open = page.rfind('<', at);
    return open != std::string_view::npos && page.find('>', open) >= at && page.compare(open, tag.size(), tag) == 0;
}

// Puts value="..." after the name of every input called `name`.
void SetInputValue(std::string& page, std::string_view name, std::string_view value) {
    const std::string key = "name=\"" + std::string(name) + "\"";
    const std::string attribute = " value=\"" + Escaped(value) + "\"";
    for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + 1)) {
        if (!InTag(page, at, "<input")) continue;
        page.insert(at + key.size(), attribute);
        at += attribute.size();
    }
}

// Puts `text` into the textarea called `name`. A line break goes first: the
// browser drops the one that follows the tag, and would otherwise take the
// text's own.
void SetTextareaText(std::string& page, std::string_view name, std::string_view text) {
    const std::string key = "name=\"" + std::string(name) + "\"";
    for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + 1)) {
        if (!InTag(page, at, "<textarea")) continue;
        const size_t end = page.find('>', at);
        if (end == std::string::npos) return;
        page.insert(end + 1, "\n" + Escaped(text));
        return;
    }
}

void Hidden(std::string& out, std::string_view name, std::string_view value) {
    if (value.empty()) return;
    out += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + Escaped(value) + "\">\n";
}

// The block "<!--[name" ... "name]-->" replaced by `fill` of its content,
// once per entry; removed when `entries` is empty.
void OpenBlock(std::string& page, std::string_view name, const std::vector<Values>& entries) {
    const std::string open = "<!--[" + std::string(name);
    const std::string close = std::string(name) + "]-->";
    const size_t start = page.find(open);
    if (start == std::string::npos) return;
    const size_t contentStart = start + open.size();
    const size_t end = page.find(close, contentStart);
    if (end == std::string::npos) return;
    const std::string_view content = std::string_view(page).substr(contentStart, end - contentStart);
    std::string filled;
    for (const Values& values : entries) filled += userpages::FillFields(content, values);
    page.replace(start, end + close.size() - start, filled);
}

uint32_t IdentityId(std::string_view text) {
    uint32_t id = kOwnIdentity;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    return error == std::errc() && end == text.data() + text.size() ? id : kOwnIdentity;
}

bool IsForward(std::string_view mode) { return mode == kModeForwardInline || mode == kModeForwardAttach; }

}  // namespace

std::string FillComposeTemplate(std::string_view tmpl, const std::string& userDir, const ComposeFill& fill,
                                std::string_view notice) {
    std::string page(tmpl);

    // Filled first: every value put in later is escaped, so no marker can come from one.
    std::string hidden;
    Hidden(hidden, "INREPLYTO", fill.inReplyTo);
    Hidden(hidden, "REFERENCES", fill.references);
    Hidden(hidden, "ORIGBOX", fill.origBox);
    Hidden(hidden, "ORIGFILE", fill.origFile);
    Hidden(hidden, "DRAFT", fill.draftFile);
    // A forward's mode is the choice on the page; a new mail's is what a form
    // without MODE means.
    if (!IsForward(fill.mode) && fill.mode != kModeNew) Hidden(hidden, "MODE", fill.mode);
    if (const size_t marker = page.find("<!--hidden-->"); marker != std::string::npos) {
        page.replace(marker, std::string_view("<!--hidden-->").size(), hidden);
    } else if (const size_t form = page.find("</form>"); form != std::string::npos) {
        page.insert(form, hidden);
    }

    SetInputValue(page, "TO", fill.to);
    SetInputValue(page, "CC", fill.cc);
    SetInputValue(page, "BCC", fill.bcc);
    SetInputValue(page, "SUBJECT", fill.subject);
    SetTextareaText(page, "BODY", fill.body);
    page = FillIdentitySelect(page, IdentityOptionsOf(userDir, IdentityId(fill.identity)));

    std::vector<Values> forward;
    if (IsForward(fill.mode))
        forward.push_back({{"INLINE", fill.mode == kModeForwardInline ? "1" : ""},
                           {"ATTACHED", fill.mode == kModeForwardAttach ? "1" : ""}});
    OpenBlock(page, "forward", forward);
    std::vector<Values> keep;
    for (const KeptAttachment& attachment : fill.attachments)
        keep.push_back({{"NUMBER", std::to_string(attachment.number)},
                        {"NAME", Escaped(attachment.name)},
                        {"SIZE", userpages::ShortSize(attachment.size)}});
    OpenBlock(page, "keep", keep);
    OpenBlock(page, "kept", keep.empty() ? std::vector<Values>{} : std::vector<Values>{Values{}});
    std::vector<Values> notices;
    if (!notice.empty()) notices.push_back({{"NOTICE", std::string(notice)}});
    OpenBlock(page, "notice", notices);
    return page;
}

std::string RenderComposePage(const std::string& userDir, const ComposeFill& fill, std::string_view notice) {
    // The pages lie under HTMLPATH as the data lies under PATH: USER/HexName.
    const std::string htmlPath = ReadConfig("HTMLPATH");
    const std::string_view hexName = LastNameComponent(userDir);
    if (htmlPath.empty() || hexName.empty()) return {};
    std::ifstream in(JoinPath(JoinPath(JoinPath(htmlPath, "USER"), hexName), "compose.htm"), std::ios::binary);
    if (!in) return {};
    const std::string tmpl{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return FillComposeTemplate(tmpl, userDir, fill, notice);
}

}  // namespace kovax::send
