#pragma once
// An attachment or inline image decoded into a file of the attachment
// directory for one rendering; the page shows a link to it.
#include <memory>
#include <string>
#include <string_view>

#include "mailmanager/engine/body_decoding.h"
#include "mailmanager/engine/mime_part.h"
#include "platform/replacing_file.h"

namespace kovax::engine {

class FilePart : public MimePart {
public:
    // A copy of `part`'s fields, made after ParseBody so it has the settings.
    explicit FilePart(const MimePart& part);
    ~FilePart() override;

    // The file name: the "filename" disposition parameter, else the "name" type
    // parameter, else one made from the message file name, the part number and
    // Extension(); encoded words decoded, only the last path component kept.
    const std::string& FileName() const { return fileName_; }
    // The file extension of the part's type (no dot).
    std::string Extension() const;

    // Writes the part's body, decoded, to FileName() in the attachment directory
    // and returns Result(). A file of that name is replaced, unless the settings
    // keep existing files: then FileName() becomes the first free numbered name. Throws EngineError
    // when the file cannot be created or written.
    std::string WriteFile();

    // Decodes one body line by the transfer encoding into the output file.
    void FeedLine(std::string_view line) override;
    // Completes the file (EngineError when it cannot be written) and returns the
    // HTML that shows it: a link table for an attachment, an image otherwise.
    std::string Result() override;

private:
    // Creates (to replace) the output file `path`; the file appears under its
    // name at Result().
    void CreateOutput(const std::string& path);
    std::string ChooseFileName() const;
    bool CommitUnderFreeName();
    std::string GeneratedName() const;

    std::string baseName_;  // message file name with "<part number>attach"
    std::string fileName_;
    LineBuffer lineBuffer_;
    std::string decoded_;
    bool convert_ = false;
    std::unique_ptr<ReplacingFile> output_;
};

}  // namespace kovax::engine
