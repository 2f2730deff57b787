#pragma once
// The compose form with the recipients the user ticked in the recipient list:
// the choice read from the request, and the compose template filled with it.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_sink.h"

namespace kovax::addressbook {

// At most this many addresses are taken from one choice.
inline constexpr size_t kMaxChosenAddresses = 1000;

enum class RecipientKind { To = 1, Cc = 2, Both = 3 };

struct ChosenAddress {
    std::string address;
    RecipientKind kind;

    bool operator==(const ChosenAddress&) const = default;
};

// The addresses chosen in rows 1, 2, 3, ... of the recipient list, read through
// `param` ("TO0001", "CC0001", "EMAIL0001", ...; empty when absent). The rows end
// at the first without an address, or when kMaxChosenAddresses are chosen; a row
// with neither To nor Cc ticked is passed over.
std::vector<ChosenAddress> ReadChoice(const std::function<std::string(const std::string&)>& param);

// `tmpl` with a VALUE attribute after every field name "TO" (the To and both
// addresses) and "CC" (the Cc and both addresses), each list in choice order and
// separated by ", ", HTML-escaped. The template is put into `out` whole, in
// pieces, whatever its size and wherever its fields stand.
void FillComposeTemplate(std::string_view tmpl, const std::vector<ChosenAddress>& choice, ByteSink& out);

}  // namespace kovax::addressbook
