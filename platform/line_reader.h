#pragma once
// Buffered reading of a file as lines of text, the way message files are read:
// each line loses its CR LF or LF (a lone CR stays in the line), and the reader
// reports the bytes every line really took, so byte offsets stay exact for
// CR LF and LF-only files alike.
#include <cstdint>
#include <memory>
#include <string>

namespace kovax {

class LineReader {
public:
    LineReader() = default;
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Opens `path` for reading at offset 0. False (errno set) when it cannot be opened.
    bool Open(const std::string& path);
    // Opens `name` in the open directory `dirFd`, which spares the walk of a
    // whole path when many files of one directory are read.
    bool OpenAt(int dirFd, const std::string& name);
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // Moves to byte `offset` (clamped to 0). The next line starts there.
    bool Seek(int64_t offset);

    // Reads the next line into `line`, without its line end. Returns false at the
    // end of the file (or on a read error, see Failed()). `taken`, when given,
    // receives the bytes the line occupied in the file, line end included.
    bool ReadLine(std::string& line, int64_t* taken = nullptr);

    // Byte offset of the next line to be read.
    int64_t Offset() const { return offset_; }
    // Size of the open file in bytes, or -1.
    int64_t Size() const;
    // True once a read from the file failed (as opposed to reaching its end).
    bool Failed() const { return failed_; }

private:
    bool Fill();

    int fd_ = -1;
    bool failed_ = false;
    int64_t offset_ = 0;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    size_t readSize_ = 0;  // bytes asked of the next read; grows while reading on
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace kovax
