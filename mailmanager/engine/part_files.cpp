// Part files: every part of a message decoded into its own file, the names of
// the attachments, and the header block as a file.
#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/file_names.h"
#include "mailmanager/engine/file_part.h"
#include "mailmanager/engine/mail_message.h"
#include "mailmanager/engine/nested_message.h"
#include "mailmanager/engine/text_output.h"
#include "platform/line_reader.h"
#include "platform/replacing_file.h"

namespace kovax::engine {

namespace {

bool HasNameParameter(const MimePart& part) { return !SenderFileName(part.Info()).empty(); }

}  // namespace

std::string WritePartFile(const MimePart& part, const SharedSettings& settings) {
    FilePart file(part, *settings);
    file.WriteFile();
    const std::string& name = file.FileName();
    const std::string& directory = settings->attachmentDirectory;

    // WritePartFile and FilesList call each other for an inline message, so the thread's nesting
    // count bounds how deep this recursion goes.
    if (part.Info().subtypeCode == kSubRfc822 && part.Info().dispositionCode == kDispInline &&
        MayOpenNestedMessage()) {
        // The file just written is a message of its own: list its parts too.
        NestingGuard guard;
        MailMessage nested(directory + name);
        nested.ParseBody(0, -1, settings);
        // The .lst text is the nested header file's name, a newline, and then one line for each
        // part file of the nested message.
        std::string list = nested.WriteHeaderFile("hdr");
        list += "\n";
        list += nested.FilesList();
        WriteTextOutput(directory + WithExtension(name, "lst"), list);
    }
    return name;
}

std::string MailMessage::FilesList() const {
    const SharedSettings settings = Settings();
    std::string list;
    for (const MimePart& part : Leaves(false, -1)) {
        std::string entry = WritePartFile(part, settings);
        // A part with a file name parameter is listed with its number, minus the trailing dot, in
        // brackets: part "1.2." gives "data.zip(1.2)".
        if (HasNameParameter(part)) {
            std::string number = part.PartNumber();
            number.pop_back();
            entry += "(" + number + ")";
        }
        if (!entry.empty()) list += entry + "\n";
    }
    return list;
}

std::string MailMessage::AttachmentNames() const {
    const SharedSettings settings = Settings();
    std::string names;
    for (const MimePart& part : Leaves(true, -1)) {
        // A message/rfc822 leaf first adds the attachment names of the message inside it, within
        // the nesting bound, and is then classified like any other leaf.
        if (part.Info().typeCode == kTypeMessage && part.Info().subtypeCode == kSubRfc822 &&
            MayOpenNestedMessage()) {
            NestingGuard guard;
            names += OpenNestedMessage(part, settings)->AttachmentNames();
        }
        const int32_t presentation = part.Classify();
        if (presentation == kPresentAttachment || presentation == kPresentInlineImage)
            names += FilePart(part, *settings).FileName() + "\n";
    }
    return names;
}

std::string MailMessage::WriteHeaderFile(std::string_view ext) const {
    const std::string name = WithExtension(path_.FileNamePart(), ext);
    const std::string path = Settings()->attachmentDirectory + name;
    LineReader reader;
    OpenMessageFile(reader, path_.Text());
    reader.Seek(headerOffset_);
    ReplacingFile file;
    if (!file.Open(path)) ThrowFileError("cannot create", path);
    std::string line;
    // Copies header lines up to the first empty line, which ends the header block, or to the end
    // of the file; the newline is added back to each line.
    while (reader.ReadLine(line) && !line.empty()) {
        line += '\n';
        file.Writer().Write(line);
    }
    ThrowIfReadFailed(reader, path_.Text());
    // Commit comes only after ThrowIfReadFailed, so a failed read throws before the header file is
    // committed.
    if (!file.Commit()) ThrowFileError("cannot write", path);
    return name;
}

}  // namespace kovax::engine
