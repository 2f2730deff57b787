// A handler for the tests of the entry path and of the web host: TYPE chooses
// what it answers.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "bridge/handler.h"
#include "bridge/header_block.h"
#include "common/user_tree.h"

namespace kovax::bridge {

namespace {

// A bounded number from a parameter: the tests never ask the handler for more.
long Bounded(const std::string& text, long high) {
    try {
        return std::clamp(std::stol(text), 0L, high);
    } catch (...) {
        return 0;
    }
}

bool HtmlHeader(HandlerContext& request, int32_t& headerLength) {
    HeaderBlock header;
    header.ContentType("text/html");
    return header.Finish(request, headerLength);
}

int Page(HandlerContext& request, int32_t& headerLength, const std::string& body) {
    if (!HtmlHeader(request, headerLength)) return 0;
    request.WriteText(body.c_str());
    request.SetResult(kResultSend);
    return 1;
}

}  // namespace

int HandleRequest(HandlerContext& request, int32_t& headerLength) {
    const std::string type = request.GetParam("TYPE");
    if (type == "PAGE") {
        return Page(request, headerLength,
                    "<p>" + request.GetParam("TEXT") + "|" + std::to_string(request.MethodCode()) + "|" +
                        std::string(request.RemoteUser()) + "</p>");
    }
    if (type == "REDIRECT") {
        request.WriteText(request.GetParam("URL").c_str());
        request.SetResult(kResultRedirect);
        return 1;
    }
    if (type == "THROW") throw std::runtime_error("handler failure");
    // A command that changes something: POST only.
    if (type == "POSTONLY") {
        if (request.MethodCode() != kMethodPost) {
            request.SetResult(kResultPostOnly);
            return 1;
        }
        return Page(request, headerLength, "<p>changed</p>");
    }
    // MS milliseconds (at most 30 s) of work, then a page (naming TEXT if given).
    if (type == "SLOW") {
        std::this_thread::sleep_for(std::chrono::milliseconds(Bounded(request.GetParam("MS"), 30000)));
        const std::string text = request.GetParam("TEXT");
        return Page(request, headerLength, text.empty() ? "<p>slow</p>" : "<p>slow " + text + "</p>");
    }
    // The size of the uploaded FILE, as stored.
    if (type == "UPLOAD") {
        struct stat st {};
        const std::string path = request.GetParam("FILE");
        const long long size = ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
        return Page(request, headerLength, "<p>" + std::to_string(size) + "</p>");
    }
    // KB kilobytes (at most 1 GB) of body.
    if (type == "BIG") {
        if (!HtmlHeader(request, headerLength)) return 0;
        const std::string kilobyte(1024, 'k');
        for (long i = Bounded(request.GetParam("KB"), 1 << 20); i > 0; --i) request.WriteText(kilobyte.c_str());
        request.SetResult(kResultSend);
        return 1;
    }
    // A summary page of ROWS rows (at most 100,000), as a mailbox summary looks.
    if (type == "SUMMARY") {
        if (!HtmlHeader(request, headerLength)) return 0;
        request.WriteText("<HTML><HEAD><TITLE>IN</TITLE></HEAD><BODY><TABLE>\r\n");
        const long rows = Bounded(request.GetParam("ROWS"), 100000);
        for (long i = 0; i < rows; ++i) {
            const std::string row = "<TR><TD><A HREF=\"/x/user?TYPE=MESSAGE&BOX=IN&FILE=20261214" +
                                    std::to_string(100000 + i) + "_msg" + std::to_string(i) +
                                    ".htm\">Subject of message " + std::to_string(i) +
                                    "</A></TD><TD>sender" + std::to_string(i % 97) +
                                    "@example.jp</TD><TD>2026/12/14 10:" + std::to_string(10 + i % 50) +
                                    "</TD><TD>" + std::to_string(1000 + i * 7 % 5000) + "</TD></TR>\r\n";
            request.WriteText(row.c_str());
        }
        request.WriteText("</TABLE></BODY></HTML>\r\n");
        request.SetResult(kResultSend);
        return 1;
    }
    // The file NAME of the USER's directory, read or written: what a handler
    // of the system does with a user's data.
    if (type == "READ" || type == "WRITE") {
        const std::string path = JoinPath(UserDirectory(request.GetParam("USER")), request.GetParam("NAME"));
        if (type == "WRITE") {
            std::ofstream(path, std::ios::binary) << request.GetParam("TEXT");
            return Page(request, headerLength, "<p>written</p>");
        }
        std::ifstream in(path, std::ios::binary);
        return Page(request, headerLength,
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    return 0;
}

}  // namespace kovax::bridge
