#include "extensions/addressbook/compose_form.h"

#include "extensions/addressbook/entry_store.h"
#include "platform/html_text.h"

namespace kovax::addressbook {

namespace {

// The attribute written after a field name: the addresses of the chosen kinds.
std::string ValueAttribute(const std::vector<ChosenAddress>& choice, RecipientKind kind) {
    std::string value = " VALUE=\"";
    bool first = true;
    for (const ChosenAddress& chosen : choice) {
        if (chosen.kind != kind && chosen.kind != RecipientKind::Both) continue;
        if (!first) value += ", ";
        value += HtmlText(chosen.address);
        first = false;
    }
    value += "\" ";
    return value;
}

}  // namespace

std::vector<ChosenAddress> ReadChoice(const std::function<std::string(const std::string&)>& param) {
    std::vector<ChosenAddress> choice;
    for (size_t row = 1; choice.size() < kMaxChosenAddresses; ++row) {
        std::string address = param(RowParameter("EMAIL", row));
        if (address.empty()) break;
        const bool to = !param(RowParameter("TO", row)).empty();
        const bool cc = !param(RowParameter("CC", row)).empty();
        if (!to && !cc) continue;
        choice.push_back({std::move(address), to && cc ? RecipientKind::Both
                                              : to     ? RecipientKind::To
                                                       : RecipientKind::Cc});
    }
    return choice;
}

void FillComposeTemplate(std::string_view tmpl, const std::vector<ChosenAddress>& choice, ByteSink& out) {
    const std::string toValue = ValueAttribute(choice, RecipientKind::To);
    const std::string ccValue = ValueAttribute(choice, RecipientKind::Cc);
    size_t copied = 0;
    for (size_t at = tmpl.find('"'); at != std::string_view::npos; at = tmpl.find('"', at)) {
        // A field name is the whole quoted value: "TO" or "CC" with both quotes.
        const std::string_view name = tmpl.substr(at, 4);
        const std::string* value = name == "\"TO\"" ? &toValue : name == "\"CC\"" ? &ccValue : nullptr;
        if (value == nullptr) {
            ++at;
            continue;
        }
        at += name.size();
        out.Put(tmpl.substr(copied, at - copied));
        out.Put(*value);
        copied = at;
        // The value ends in the blank that followed the name; whatever else
        // stood there (the tag's ">") is kept.
        if (copied < tmpl.size() && tmpl[copied] == ' ') ++copied;
    }
    out.Put(tmpl.substr(copied));
}

}  // namespace kovax::addressbook
