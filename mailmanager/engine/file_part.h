#pragma once
// An attachment or inline image decoded into a file of the attachment
// directory for one rendering; the page shows a link to it.
#include <string>

#include "mailmanager/engine/engine_settings.h"
#include "mailmanager/engine/mime_part.h"

namespace kovax::engine {

// The name the sender gave the part, in Shift-JIS: the "filename" disposition
// parameter, else the "name" type parameter; each in its RFC 2231 form first,
// else as it stands with encoded words (RFC 2047) decoded and raw 8-bit text
// recognised. Not yet made safe; empty when there is none.
std::string SenderFileName(const ContentInfo& info);

class FilePart {
public:
    // Both must outlive the FilePart.
    FilePart(const MimePart& part, const EngineSettings& settings);

    // The file name: SenderFileName() made safe (SafeFileName), else one made
    // from the message file name, the part number and Extension(); then made
    // unreserved (UnreservedName) for the settings' isReservedName.
    const std::string& FileName() const { return fileName_; }
    // The file extension of the part's type (no dot).
    std::string Extension() const;

    // Writes the part's body, decoded, to FileName() in the attachment directory
    // and returns the HTML that shows it: a link table for an attachment, an
    // image otherwise. A file of that name is replaced, unless the settings keep
    // existing files: then FileName() becomes the first free numbered name
    // (counting on from settings' numberedNames). Throws EngineError when the
    // file cannot be created or written, or no unreserved name was left.
    std::string WriteFile();

    // The address a page links FileName() by (the link format applied).
    std::string Link() const;

private:
    std::string ChooseFileName() const;
    bool IsMessagePart() const;
    std::string GeneratedName() const;
    std::string LinkHtml() const;

    const MimePart& part_;
    const EngineSettings& settings_;
    std::string fileName_;
};

}  // namespace kovax::engine
