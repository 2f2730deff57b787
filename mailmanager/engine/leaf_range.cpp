#include "mailmanager/engine/leaf_range.h"

namespace kovax::engine {

namespace {

const MimePart* DescendToLeaf(const MimePart* part) {
    while (part->FirstChild() != nullptr) part = part->FirstChild();
    return part;
}

bool InAlternativeGroup(const MimePart* part) {
    return part->Parent() != nullptr && part->Parent()->Info().subtypeCode == kSubAlternative;
}

// The subtype code a member of an alternative group is chosen by: a multipart
// member (an HTML body related to its images) counts as its first leaf, the
// part it shows first.
int32_t ChoiceCode(const MimePart* member) { return DescendToLeaf(member)->Info().subtypeCode; }

// The last member of `leaf`'s group whose choice code is at most `maxSubtype`;
// null when none is.
const MimePart* ChooseAlternative(const MimePart* leaf, int32_t maxSubtype) {
    const MimePart* chosen = nullptr;
    for (const MimePart* p = leaf->Parent()->FirstChild(); p != nullptr; p = p->NextSibling())
        if (ChoiceCode(p) <= maxSubtype) chosen = p;
    return chosen;
}

}  // namespace

const MimePart* LeafRange::Resolve(const MimePart* leaf, const MimePart** failed) const {
    // A chosen multipart member shows its own leaves, chosen again where they
    // form a group.
    while (select_ && InAlternativeGroup(leaf)) {
        const MimePart* chosen = ChooseAlternative(leaf, maxSubtype_);
        if (chosen == nullptr) {
            *failed = leaf;
            return nullptr;
        }
        if (chosen->FirstChild() == nullptr) return chosen;
        leaf = DescendToLeaf(chosen);
    }
    return leaf;
}

const MimePart* LeafRange::First() const {
    if (root_ == nullptr) return nullptr;
    const MimePart* failed = nullptr;
    const MimePart* leaf = Resolve(DescendToLeaf(root_), &failed);
    // A group where nothing qualifies still shows its first child here.
    return leaf != nullptr ? leaf : failed;
}

const MimePart* LeafRange::Next(const MimePart* current) const {
    for (;;) {
        // A part chosen from an alternative group stands for the whole group: the
        // walk goes on after the group, so the parts that follow it are not lost.
        for (;;) {
            if (select_ && InAlternativeGroup(current)) current = current->Parent();
            if (current->NextSibling() != nullptr) break;
            current = current->Parent();
            if (current == nullptr) return nullptr;
        }
        const MimePart* failed = nullptr;
        if (const MimePart* leaf = Resolve(DescendToLeaf(current->NextSibling()), &failed)) return leaf;
        current = failed->Parent();  // nothing in this group qualifies
    }
}

}  // namespace kovax::engine
