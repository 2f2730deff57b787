#include "mailmanager/mailbox/date_key.h"

#include <cstdio>
#include <ctime>

namespace kovax::mailbox {

namespace {

constexpr std::string_view kMonths = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";

char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

}  // namespace

std::string MakeDateKey(std::string_view dateText, int currentYear) {
    // The field widths bound every buffer; a scan stops at the first mismatch
    // and leaves the remaining fields empty, which is what the key is made of.
    char weekday[4] = {}, day[3] = {}, month[4] = {}, year[5] = {};
    char hour[3] = {}, minute[3] = {}, second[3] = {};
    const std::string text(dateText);  // sscanf needs the terminating NUL
    std::sscanf(text.c_str(), "%3s, %2s %3s %4s %2s:%2s:%2s", weekday, day, month, year, hour,
                minute, second);

    std::string monthName(month);
    for (char& c : monthName) c = ToUpperAscii(c);
    const size_t at = kMonths.find(monthName);
    std::string monthNumber = "+++";
    if (at != std::string_view::npos) {
        const int number = int(at / 3) + 1;
        monthNumber = {char('0' + number / 10), char('0' + number % 10)};
    }

    std::string dayText(day);
    if (dayText.size() < 2) dayText.insert(0, "0");

    std::string yearText(year);
    if (yearText.size() < 4) {
        const std::string now = std::to_string(currentYear);
        const std::string padded = std::string(now.size() < 4 ? 4 - now.size() : 0, '0') + now;
        yearText.insert(0, padded.substr(0, 4 - yearText.size()));
    }
    return yearText + monthNumber + dayText + hour + minute + second;
}

std::string MakeDateKey(std::string_view dateText) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return MakeDateKey(dateText, local.tm_year + 1900);
}

}  // namespace kovax::mailbox
