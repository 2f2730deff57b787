/*
 * Builds the sending-identities section of a settings form and reads its submission back into a
 * changed identity list. Fields are named by each identity's id (IDNAME3, IDSIG3, IDKNOWN3,
 * IDREMOVE3) or by NEW for the new one, so IdentityFields and ReadIdentityChange must agree on
 * these names. ReadIdentityChange edits a copy and returns either the whole new list or a refusal
 * sentence, never part of a change.
 */
#include "extensions/userpages/identity_settings.h"

#include "platform/html_text.h"

namespace kovax::userpages {

namespace {

// `suffix` picks the field names, e.g. "3" gives IDNAME3 and IDSIG3; both values are HTML-escaped.
std::string TextFields(const std::string& suffix, const std::string& name, const std::string& signature) {
    // The line break after <textarea> is the one the HTML parser drops, so a
    // signature that starts with an empty line keeps it.
    return "<label>Display name<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"IDNAME" + suffix + "\" SIZE=60 VALUE=\"" +
           HtmlText(name) + "\"></label><br>\r\n<label>Signature<br>\r\n<TEXTAREA NAME=\"IDSIG" + suffix +
           "\" ROWS=4 COLS=60>\n" + HtmlText(signature) + "</TEXTAREA></label><br>\r\n";
}

// Under kUser any address may be typed; otherwise only granted addresses are offered, after an
// empty first option so that leaving it selected adds no identity.
std::string NewAddressField(SenderPolicy policy, const std::vector<std::string>& grants) {
    if (policy == SenderPolicy::kUser)
        return "<label>Address<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"IDNEWADDR\" SIZE=60 VALUE=\"\"></label><br>\r\n";
    if (grants.empty()) return "<p>\r\nThe administrator has given you no further addresses to send from.<p>\r\n";
    std::string field = "<label>Address<br>\r\n<SELECT NAME=\"IDNEWADDR\">\r\n<OPTION VALUE=\"\" SELECTED>-</OPTION>\r\n";
    for (const std::string& address : grants)
        field += "<OPTION VALUE=\"" + HtmlText(address) + "\">" + HtmlText(address) + "</OPTION>\r\n";
    return field + "</SELECT></label><br>\r\n";
}

// Why `name` and `signature` cannot be kept for `whose`, or empty; the
// signature as it is kept.
std::string CheckTexts(const std::string& whose, const std::string& name, std::string& signature) {
    // The signature is normalized before it is checked and handed back that way; a name problem is
    // reported before a signature problem.
    signature = NormalizeSignature(signature);
    if (const std::string problem = DisplayNameProblem(name); !problem.empty())
        return "the display name of " + whose + " " + problem + ".";
    if (const std::string problem = SignatureProblem(signature); !problem.empty())
        return "the signature of " + whose + " " + problem + ".";
    return {};
}

}  // namespace

std::string IdentityFields(const IdentityList& list, const std::string& ownAddress, SenderPolicy policy,
                           const std::vector<std::string>& grants) {
    std::string page =
        "<h2>Sending identities</h2>\r\n<INPUT TYPE=\"HIDDEN\" NAME=\"IDSECTION\" VALUE=\"1\">\r\n"
        "<p>\r\nThe compose page lets you choose which of these a mail is from; the signature goes below the "
        "mail after a line \"-- \".<p>\r\n";
    for (const Identity& identity : list.identities) {
        const std::string id = std::to_string(identity.id);
        const std::string& address = IdentityAddress(identity, ownAddress);
        std::string legend = HtmlText(address.empty() ? "(your address is not set)" : address);
        // The own identity is marked default and gets no Remove box below; another one that may no
        // longer be sent from is still listed, only marked.
        if (identity.id == kOwnIdentity) legend += " (default)";
        else if (!MaySendFrom(address, ownAddress, policy, grants)) legend += " (not allowed: cannot send)";
        // IDKNOWN tells ReadIdentityChange this identity was on the form, so one added after the
        // page was sent is left as it is.
        page += "<fieldset class=\"identity\">\r\n<legend>" + legend + "</legend>\r\n" +
                "<INPUT TYPE=\"HIDDEN\" NAME=\"IDKNOWN" + id + "\" VALUE=\"1\">\r\n" +
                TextFields(id, identity.name, identity.signature);
        if (identity.id != kOwnIdentity)
            page += "<label><INPUT TYPE=\"CHECKBOX\" NAME=\"IDREMOVE" + id + "\" VALUE=\"1\">Remove</label>\r\n";
        page += "</fieldset>\r\n";
    }
    // When the list already holds more than kMaxIdentities entries, the new-identity fieldset is
    // left out.
    if (list.identities.size() > kMaxIdentities) return page;
    page += "<fieldset class=\"identity\">\r\n<legend>New identity</legend>\r\n" + NewAddressField(policy, grants);
    page += TextFields("NEW", {}, {});
    return page + "</fieldset>\r\n";
}

std::string IdentitySection(const std::string& userDir, const std::string& ownAddress) {
    return IdentityFields(ReadIdentities(userDir), ownAddress, ReadSenderPolicy(), ReadSenderGrants(userDir));
}

IdentityChange ReadIdentityChange(bridge::HandlerContext& request, const IdentityList& current,
                                  const std::string& ownAddress, SenderPolicy policy,
                                  const std::vector<std::string>& grants) {
    IdentityChange change;
    // Without IDSECTION the post did not carry this section, and the change comes back empty with
    // no refusal.
    if (request.GetParam("IDSECTION") != "1") return change;
    IdentityList list = current;
    std::vector<uint32_t> removed;
    for (Identity& identity : list.identities) {
        const std::string id = std::to_string(identity.id);
        if (request.GetParam("IDKNOWN" + id) != "1") continue;
        // The own identity is never removed, whatever IDREMOVE says.
        if (identity.id != kOwnIdentity && request.GetParam("IDREMOVE" + id) == "1") {
            removed.push_back(identity.id);
            continue;
        }
        const std::string whose = identity.id == kOwnIdentity ? "your address" : identity.address;
        std::string name = request.GetParam("IDNAME" + id);
        std::string signature = request.GetParam("IDSIG" + id);
        // The first refusal returns at once, so no other edit of the same post is kept.
        if (std::string problem = CheckTexts(whose, name, signature); !problem.empty()) {
            change.refusal = std::move(problem);
            return change;
        }
        identity.name = std::move(name);
        identity.signature = std::move(signature);
    }
    // Removals wait until the loop ends so the vector being walked is not changed under it.
    for (const uint32_t id : removed) list.Remove(id);

    const std::string address = request.GetParam("IDNEWADDR");
    std::string name = request.GetParam("IDNAMENEW");
    std::string signature = request.GetParam("IDSIGNEW");
    if (!address.empty()) {
        if (!IsPlainAddress(address)) {
            change.refusal = "the new identity's address is not a plain address (name@domain).";
            return change;
        }
        if (!MaySendFrom(address, ownAddress, policy, grants)) {
            change.refusal = "you may not send from " + address + ": the administrator has not given you it.";
            return change;
        }
        if (std::string problem = CheckTexts(address, name, signature); !problem.empty()) {
            change.refusal = std::move(problem);
            return change;
        }
        // Add returns 0 when the list is full; the address has already passed the policy check.
        if (list.Add(address, std::move(name), std::move(signature)) == 0) {
            change.refusal = "you have " + std::to_string(kMaxIdentities) + " identities besides your own already.";
            return change;
        }
    } else if (!name.empty() || !NormalizeSignature(signature).empty()) {
        // Text for a new identity without an address is refused rather than dropped; a signature
        // counts only if it is not empty once normalized.
        change.refusal = "the new identity needs an address.";
        return change;
    }
    change.list = std::move(list);
    return change;
}

}  // namespace kovax::userpages
