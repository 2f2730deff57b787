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

// The last of `first` and its following siblings whose subtype code is at most
// `maxSubtype`; null when none is.
const MimePart* ChooseAlternative(const MimePart* first, int32_t maxSubtype) {
    const MimePart* chosen = nullptr;
    for (const MimePart* p = first; p != nullptr; p = p->NextSibling())
        if (p->Info().subtypeCode <= maxSubtype) chosen = p;
    return chosen;
}

}  // namespace

const MimePart* LeafRange::First() const {
    if (root_ == nullptr) return nullptr;
    const MimePart* leaf = DescendToLeaf(root_);
    if (select_ && InAlternativeGroup(leaf)) {
        // A group where nothing qualifies still shows its first child here.
        if (const MimePart* chosen = ChooseAlternative(leaf, maxSubtype_)) leaf = chosen;
    }
    return leaf;
}

const MimePart* LeafRange::Next(const MimePart* current) const {
    // A part chosen from an alternative group stands for the whole group: the
    // walk goes on after the group, so the parts that follow it are not lost.
    if (select_ && InAlternativeGroup(current)) current = current->Parent();
    for (;;) {
        while (current->NextSibling() == nullptr) {
            current = current->Parent();
            if (current == nullptr) return nullptr;
        }
        const MimePart* leaf = DescendToLeaf(current->NextSibling());
        if (select_ && InAlternativeGroup(leaf)) {
            const MimePart* chosen = ChooseAlternative(leaf, maxSubtype_);
            if (chosen == nullptr) {
                current = leaf->Parent();  // nothing in this group qualifies
                continue;
            }
            leaf = chosen;
        }
        return leaf;
    }
}

}  // namespace kovax::engine
