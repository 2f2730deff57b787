#include "mailmanager/engine/file_part.h"

#include <cerrno>

#include "companions/velmasto/shift_jis_string.h"
#include "mailmanager/engine/body_decoding.h"
#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/engine_limits.h"
#include "mailmanager/engine/file_names.h"
#include "mailmanager/engine/header_fields.h"
#include "mailmanager/engine/mime_types.h"
#include "mailmanager/engine/text_part.h"
#include "platform/byte_sink.h"
#include "platform/file_name.h"
#include "platform/html_text.h"
#include "platform/replacing_file.h"

namespace kovax::engine {

FilePart::FilePart(const MimePart& part, const EngineSettings& settings)
    : part_(part), settings_(settings), fileName_(ChooseFileName()) {}

std::string FilePart::Extension() const {
    return ExtensionFor(part_.MimeType(), part_.Info().subtypeCode, SystemMimeDatabase());
}

std::string FilePart::GeneratedName() const {
    const std::string base = WithExtension(part_.FilePath().FileNamePart(), part_.PartNumber() + "attach");
    return WithExtension(base, Extension());
}

namespace {

std::string NameParameter(std::string_view parameters, std::string_view name) {
    // A name is a file name, never page text: what Shift-JIS lacks becomes "?".
    const ExtendedParam extended = ExtendedParamValue(parameters, name);
    if (extended.found) return TextInShiftJis(extended.bytes, extended.charset, Missing::kQuestionMark);
    return DecodeHeaderText(ParamValue(parameters, name), Missing::kQuestionMark);
}

}  // namespace

std::string SenderFileName(const ContentInfo& info) {
    std::string name = NameParameter(info.dispositionParameters, "filename");
    if (name.empty()) name = NameParameter(info.typeParameters, "name");
    return name;
}

std::string FilePart::ChooseFileName() const {
    std::string name = SafeFileName(SenderFileName(part_.Info()));
    // A name that leaves nothing usable still gets a file of its own.
    if (name.empty()) name = FitFileName(GeneratedName(), kMaxPartFileName);
    // A part named like a file the directory has or will have (a stored message,
    // a page, the summary) would replace it or be taken for it; a message part
    // also lends its name to the header and list files of its own parts.
    const std::string unreserved = UnreservedName(name, settings_.isReservedName, IsMessagePart());
    return unreserved.empty() ? name : unreserved;  // refused by WriteFile
}

bool FilePart::IsMessagePart() const { return part_.Info().subtypeCode == kSubRfc822; }

namespace {

// Converts each line on its way to the file: ISO-2022-JP text is stored as Shift-JIS.
class ShiftJisSink final : public ByteSink {
public:
    explicit ShiftJisSink(ByteSink& out) : out_(out) {}
    void Put(std::string_view bytes) override {
        line_.assign(bytes);
        velmasto::ToShiftJis(line_);
        out_.Put(line_);
    }

private:
    ByteSink& out_;
    std::string line_;
};

}  // namespace

std::string FilePart::WriteFile() {
    const std::string path = settings_.attachmentDirectory + fileName_;
    // Only when no name was left that the directory does not reserve.
    if (UnreservedName(fileName_, settings_.isReservedName, IsMessagePart()) != fileName_) {
        errno = EEXIST;
        ThrowFileError("no name left for a part file in", settings_.attachmentDirectory);
    }
    ReplacingFile output;
    if (!output.Open(path)) ThrowFileError("cannot create", path);
    WriterSink file(output.Writer());
    const ContentInfo& info = part_.Info();
    const BodyDecoding how{.base64 = true, .lineEnd = "\r\n"};
    if (info.encodingCode != kEncBase64 && IsIso2022JpCharset(info.typeParameters)) {
        ShiftJisSink converted(file);
        DecodeBody(part_, converted, how);
    } else {
        DecodeBody(part_, file, how);
    }

    // Two messages of a box often carry attachments of one name ("image001.png");
    // each keeps its own file, and the page links the name taken.
    bool written;
    if (settings_.keepExistingFiles) {
        const std::string& directory = settings_.attachmentDirectory;
        const std::string chosen = fileName_;
        NumberedNames* const numbers = settings_.numberedNames.get();
        const int first = numbers != nullptr ? numbers->First(chosen) : 1;
        int tried = first;
        const auto candidate = [&](int n) {
            tried = first + n - 1;
            const std::string name = UnreservedName(tried == 1 ? chosen : NumberedName(chosen, tried),
                                                    settings_.isReservedName, IsMessagePart());
            return name.empty() ? std::string() : directory + name;
        };
        // A page's caller may name the file later, together with the page.
        const std::string target = settings_.holdPartFile
                                       ? settings_.holdPartFile(output, candidate, kMaxNumberedFileNames)
                                       : (output.CommitFirstFree(candidate, kMaxNumberedFileNames) ? output.Target()
                                                                                                   : std::string());
        written = !target.empty();
        if (written) {
            fileName_ = PathName(target).FileNamePart();
            // The name tried last is the one taken.
            if (numbers != nullptr) numbers->Taken(chosen, tried);
        }
    } else {
        written = output.Commit();
    }
    if (!written) ThrowFileError("cannot write", output.Target());
    return LinkHtml();
}

std::string FilePart::Link() const {
    // The format is the installation's; only the name comes from the message.
    return FormatWithValue(settings_.attachmentLinkFormat, UrlAttributeText(fileName_), 1);
}

std::string FilePart::LinkHtml() const {
    const std::string& name = fileName_;
    const std::string link = Link();
    switch (part_.Classify()) {
        case kPresentAttachment:
            return "<table border=1 cellpadding=2>\n<tr>\n<td><a href=\"" + link + "\">" + HtmlText(name) +
                   "</a></td><td>\n<strong>Attachment;</strong> type:" + HtmlText(part_.MimeType()) +
                   "\n</td>\n</tr></table>\n";
        case kPresentInline:
        case kPresentInlineImage:
            return "<center><img src=\"" + link + "\"></center>\n";
        default:
            return {};
    }
}

}  // namespace kovax::engine
