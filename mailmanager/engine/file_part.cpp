#include "mailmanager/engine/file_part.h"

#include "companions/velmasto/shift_jis_string.h"
#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/engine_limits.h"
#include "mailmanager/engine/file_names.h"
#include "mailmanager/engine/header_fields.h"
#include "mailmanager/engine/mime_types.h"
#include "mailmanager/engine/text_part.h"
#include "platform/html_text.h"

namespace kovax::engine {

FilePart::FilePart(const MimePart& part)
    : MimePart(part),
      baseName_(WithExtension(part.FilePath().FileNamePart(), part.PartNumber() + "attach")),
      convert_(Info().encodingCode != kEncBase64 && IsIso2022JpCharset(Info().typeParameters)) {
    fileName_ = ChooseFileName();
}

FilePart::~FilePart() = default;

std::string FilePart::Extension() const {
    return ExtensionFor(MimeType(), Info().subtypeCode, SystemMimeDatabase());
}

std::string FilePart::GeneratedName() const { return WithExtension(baseName_, Extension()); }

std::string FilePart::ChooseFileName() const {
    std::string name = ParamValue(Info().dispositionParameters, "filename");
    if (name.empty()) name = ParamValue(Info().typeParameters, "name");
    if (!name.empty()) name = SafeFileName(DecodeHeaderText(std::move(name)));
    // A name that leaves nothing usable still gets a file of its own.
    if (name.empty()) name = GeneratedName();
    // A part named like a stored message or a page would replace it, or appear
    // in the box as a message of its own; a message part also lends its name to
    // the header and list files of its own parts.
    const auto& reserved = Settings().isReservedName;
    const bool isMessage = Info().subtypeCode == kSubRfc822;
    if (reserved && (reserved(name) || (isMessage && (reserved(WithExtension(name, "hdr")) ||
                                                      reserved(WithExtension(name, "lst"))))))
        name += ".txt";
    return name;
}

std::string FilePart::WriteFile() {
    CreateOutput(Settings().attachmentDirectory + fileName_);
    FeedBody(*this);
    return Result();
}

void FilePart::CreateOutput(const std::string& path) {
    output_ = std::make_unique<ReplacingFile>();
    if (!output_->Open(path)) ThrowFileError("cannot create", path);
}

// Two messages of a box often carry attachments of one name ("image001.png");
// each keeps its own file, and the page links the name taken.
bool FilePart::CommitUnderFreeName() {
    const std::string& directory = Settings().attachmentDirectory;
    const auto& reserved = Settings().isReservedName;
    const std::string chosen = fileName_;
    const bool written = output_->CommitFirstFree(
        [&](int n) {
            const std::string name = n == 1 ? chosen : NumberedName(chosen, n);
            return reserved && reserved(name) ? std::string() : directory + name;
        },
        kMaxNumberedFileNames);
    if (written) fileName_ = PathName(output_->Target()).FileNamePart();
    return written;
}

void FilePart::FeedLine(std::string_view line) {
    if (!output_) return;
    decoded_.clear();
    switch (Info().encodingCode) {
        case kEncQuotedPrintable:
            AppendQuotedPrintableLine(line, decoded_);
            break;
        case kEncBase64:
            lineBuffer_.line.assign(line);
            DecodeBase64Line(lineBuffer_, decoded_);
            break;
        default:
            decoded_.append(line);
            decoded_ += "\r\n";
    }
    if (convert_) velmasto::ToShiftJis(decoded_);
    output_->Writer().WriteRaw(decoded_);
}

std::string FilePart::Result() {
    if (output_) {
        const bool written = Settings().keepExistingFiles ? CommitUnderFreeName() : output_->Commit();
        const std::string path = output_->Target();
        output_.reset();
        if (!written) ThrowFileError("cannot write", path);
    }
    const std::string& name = fileName_;
    // The format is the installation's; only the name comes from the message.
    const std::string link = FormatWithValue(Settings().attachmentLinkFormat, UrlAttributeText(name), 1);
    switch (Classify()) {
        case kPresentAttachment:
            return "<table border=1 cellpadding=2>\n<tr>\n<td><a href=\"" + link + "\">" + HtmlText(name) +
                   "</a></td><td>\n<strong>Attachment;</strong> type:" + HtmlText(MimeType()) + "\n</td>\n</tr></table>\n";
        case kPresentInline:
        case kPresentInlineImage:
            return "<center><img src=\"" + link + "\"></center>\n";
        default:
            return {};
    }
}

}  // namespace kovax::engine
