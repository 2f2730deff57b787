#pragma once
// Buffered file writer for page, summary and list files. Text written through
// Write() gets CR LF line ends (every LF becomes CR LF), as text files on the
// system we interoperate with have them; WriteRaw() writes bytes unchanged.
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"

namespace kovax {

class TextWriter {
public:
    TextWriter() = default;
    ~TextWriter();
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    // Creates or truncates `path`. False (errno set) when it cannot be created.
    bool Open(const std::string& path);
    // Takes over `fd`, open for writing; the writer closes it.
    void Adopt(int fd);
    bool IsOpen() const { return fd_.Valid(); }
    // The file written to; what is buffered is not in it yet (see Flush).
    int Descriptor() const { return fd_.Get(); }
    // False once a write since Open has failed.
    bool Good() const { return !failed_; }

    // Writes `text` with every LF turned into CR LF.
    void Write(std::string_view text);
    // Writes `bytes` as they are.
    void WriteRaw(std::string_view bytes);

    // Appends the rest of the file open at `fd`, from its current offset to
    // its end, copied inside the kernel where the file systems allow. False
    // when a read or write fails; what was appended before the failure stays.
    bool AppendFile(int fd);

    // Writes out what is buffered; false when this or an earlier write failed.
    bool Flush();

    // Drops everything written since Open, buffered or in the file, and starts
    // the file again at its beginning; a failed write before is forgotten. False
    // when the file could not be emptied.
    bool Truncate();

    // Flushes and closes; with `durable`, the data reaches the disk first.
    // False when any write since Open failed (the file may then be incomplete).
    bool Close(bool durable = false);

private:
    void Append(const char* data, size_t size);

    FileDescriptor fd_;
    bool failed_ = false;
    std::string buffer_;
};

}  // namespace kovax
