#pragma once
// Test support for deliveries to the test Postfix: the files it put into its
// Maildir (under $KOVAX_POSTFIX_STATE), and a stored message less the header
// lines Postfix adds on delivery.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <random>
#include <vector>

#include "sender/iso2022jp.h"

namespace kovax::sender::testing {

inline std::string NewMailDirectory() {
    const char* state = std::getenv("KOVAX_POSTFIX_STATE");
    return std::string(state ? state : "") + "/mail/testuser/Maildir/new";
}

inline std::vector<std::string> DeliveredFiles() {
    std::vector<std::string> files;
    const std::string dirName = NewMailDirectory();
    if (DIR* dir = ::opendir(dirName.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') files.push_back(dirName + "/" + entry->d_name);
        ::closedir(dir);
    }
    return files;
}

inline std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string Base64Lines(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += 51) {
        const std::string block = bytes.substr(at, 51);
        for (size_t i = 0; i < block.size(); i += 3) {
            const unsigned b0 = static_cast<unsigned char>(block[i]);
            const unsigned b1 = i + 1 < block.size() ? static_cast<unsigned char>(block[i + 1]) : 0;
            const unsigned b2 = i + 2 < block.size() ? static_cast<unsigned char>(block[i + 2]) : 0;
            out += kAlphabet[b0 >> 2];
            out += kAlphabet[(b0 & 3) << 4 | b1 >> 4];
            out += i + 1 < block.size() ? kAlphabet[(b1 & 15) << 2 | b2 >> 6] : '=';
            out += i + 2 < block.size() ? kAlphabet[b2 & 63] : '=';
        }
        out += "\r\n";
    }
    return out;
}

// The header lines Postfix puts on top of a delivered message.
inline std::string WithoutDeliveryHeaders(const std::string& stored) {
    size_t at = 0;
    bool inReceived = false;
    while (at < stored.size()) {
        const size_t end = stored.find('\n', at);
        const std::string line = stored.substr(at, end - at);
        const bool added = line.rfind("Return-Path:", 0) == 0 || line.rfind("X-Original-To:", 0) == 0 ||
                           line.rfind("Delivered-To:", 0) == 0 || line.rfind("Received:", 0) == 0;
        const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!added && !(continuation && inReceived)) break;
        inReceived = added ? line.rfind("Received:", 0) == 0 : inReceived;
        at = end + 1;
    }
    return stored.substr(at);
}


// A Japanese mail as the composer writes it (CR LF lines): ISO-2022-JP text with
// a line that starts with a dot, and `attachmentBytes` random bytes in base64.
inline std::string JapaneseMailWithAttachment(size_t attachmentBytes) {
    // Shift-JIS: "日本語のメールです。" and half-width "ｶﾞｲﾄﾞ", then a line that starts with a dot.
    const std::string sjis =
        "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x81\x81\x5B\x83\x8B\x82\xC5\x82\xB7\x81\x42\n"
        "\xB6\xDE\xB2\xC4\xDE \x87\x40\xFA\x5C\n"
        ".dot line\n";
    std::string text;
    std::istringstream lines(SjisToIso2022jp(sjis));
    for (std::string line; std::getline(lines, line);) text += line + "\r\n";

    std::string attachment(attachmentBytes, '\0');
    std::mt19937 random(15);
    for (char& c : attachment) c = char(random());

    return
        "Date: Mon, 14 Dec 2026 10:00:00  +0900\r\n"
        "From: =?iso-2022-jp?B?GyRCJUYlOSVIGyhK?= <sender@kovax.test>\r\n"
        "MIME-Version: 1.0\r\n"
        "To: receiver@kovax.test\r\n"
        "Subject: =?iso-2022-jp?B?GyRCJUYlOSVIGyhK?=\r\n"
        "Message-ID: <121410000000.0.1234@127.0.0.1>\r\n"
        "Content-Type: multipart/mixed;\r\n"
        "    boundary=\"=_ Boundary 0123456789abcdefg\"\r\n"
        "\r\n"
        "\r\n"
        "--=_ Boundary 0123456789abcdefg\r\n"
        "Content-Type: text/plain; charset=iso-2022-jp\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "\r\n" +
        text +
        "\r\n"
        "--=_ Boundary 0123456789abcdefg\r\n"
        "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
        "\r\n" +
        Base64Lines(attachment) +
        "\r\n"
        "--=_ Boundary 0123456789abcdefg--\r\n";

}

// The message as Postfix stores it: LF line ends.
inline std::string WithLfLineEnds(const std::string& message) {
    std::string stored;
    for (size_t i = 0; i < message.size(); ++i)
        if (!(message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n')) stored += message[i];
    return stored;
}

}  // namespace kovax::sender::testing
