#pragma once
// Where a decoder hands the bytes it produces: a string in memory or a file.
#include <string>
#include <string_view>

#include "platform/text_writer.h"

namespace kovax {

class ByteSink {
public:
    virtual void Put(std::string_view bytes) = 0;

protected:
    ~ByteSink() = default;
};

// Appends to a string the caller owns.
class StringSink final : public ByteSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    void Put(std::string_view bytes) override { out_.append(bytes); }

private:
    std::string& out_;
};

// Writes the bytes unchanged through a writer the caller owns.
class WriterSink final : public ByteSink {
public:
    explicit WriterSink(TextWriter& writer) : writer_(writer) {}
    void Put(std::string_view bytes) override { writer_.WriteRaw(bytes); }

private:
    TextWriter& writer_;
};

}  // namespace kovax
