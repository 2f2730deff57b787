#include "mailmanager/engine/enriched.h"

#include <array>

#include "platform/ascii_text.h"

namespace kovax::engine {

namespace {

// Commands keep at most this many bytes; the rest of a longer one is dropped.
constexpr size_t kMaxCommandBytes = 61;

struct Command {
    std::string_view token;
    std::string_view html;
};

constexpr std::array kCommands = {
    Command{"nofill", "pre"},          Command{"/nofill", "/pre"},
    Command{"bold", "b"},              Command{"/bold", "/b"},
    Command{"italic", "i"},            Command{"/italic", "/i"},
    Command{"center", "center"},       Command{"/center", "/center"},
    Command{"fixed", "tt"},            Command{"/fixed", "/tt"},
    Command{"excerpt", "blockquote"},  Command{"/excerpt", "/blockquote"},
    Command{"color", "font color"},    Command{"/color", "/font"},
};

std::string_view HtmlFor(std::string_view token) {
    for (const auto& c : kCommands)
        if (c.token == token) return c.html;
    return token;
}

class Converter {
public:
    explicit Converter(std::string_view text) : text_(text) { out_.reserve(text.size() + text.size() / 8); }

    std::string Run() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '<') {
                if (!Command()) break;
            } else if (c == '>') {
                out_ += "&gt;";
                ++pos_;
            } else if (c == '&') {
                out_ += "&amp;";
                ++pos_;
            } else if (c == '\n' && noFill_ <= 0 && param_ <= 0) {
                if (!LineFeeds()) break;
            } else {
                out_ += c;
                ++pos_;
            }
        }
        return std::move(out_);
    }

private:
    // Handles the "<" at pos_. False when the text ends inside the command.
    bool Command() {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '<') {
            out_ += "&lt;";
            pos_ += 2;
            return true;
        }
        std::string token;
        size_t i = pos_ + 1;
        for (; i < text_.size() && text_[i] != '>'; ++i) {
            if (static_cast<unsigned char>(text_[i]) == 0xFF) return false;
            if (token.size() < kMaxCommandBytes) token += ToLowerAscii(text_[i]);
        }
        if (i >= text_.size()) return false;
        pos_ = i + 1;

        if (token == "/param") {
            --param_;
            out_ += '>';
        } else if (param_ > 0) {
            // Commands inside a parameter are shown as text.
            out_ += "&lt;";
            out_ += token;
            out_ += "&gt;";
        } else if (token == "param") {
            out_ += "<param ";
            ++param_;
        } else {
            if (token == "nofill") ++noFill_;
            if (token == "/nofill") --noFill_;
            out_ += '<';
            out_ += HtmlFor(token);
            out_ += '>';
        }
        return true;
    }

    // Handles the line feed at pos_ outside nofill and param: a single one stays,
    // each further one in the run becomes "<br>". False when it ends the text.
    bool LineFeeds() {
        if (pos_ + 1 == text_.size()) return false;
        size_t last = pos_;
        while (last + 1 < text_.size() && text_[last + 1] == '\n') {
            out_ += "<br>";
            ++last;
        }
        out_ += '\n';
        pos_ = last + 1;
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    int noFill_ = 0;
    int param_ = 0;
    std::string out_;
};

}  // namespace

std::string EnrichedToHtml(std::string_view text) { return Converter(text).Run(); }

}  // namespace kovax::engine
