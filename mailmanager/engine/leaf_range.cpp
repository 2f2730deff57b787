#include "mailmanager/engine/leaf_range.h"

namespace kovax::engine {

namespace {

const MimePart* DescendToLeaf(const MimePart* part) {
    while (part->FirstChild() != nullptr) part = part->FirstChild();
    return part;
}

bool IsAlternativeGroup(const MimePart* part) {
    return part->FirstChild() != nullptr && part->Info().subtypeCode == kSubAlternative;
}

// The subtype code a member of an alternative group is chosen by: a multipart
// member (an HTML body related to its images) counts as its first leaf, the
// part it shows first.
int32_t ChoiceCode(const MimePart* member) { return DescendToLeaf(member)->Info().subtypeCode; }

// The last member of `group` whose choice code is at most `maxSubtype`; null
// when none is.
const MimePart* ChooseAlternative(const MimePart* group, int32_t maxSubtype) {
    const MimePart* chosen = nullptr;
    for (const MimePart* p = group->FirstChild(); p != nullptr; p = p->NextSibling())
        if (ChoiceCode(p) <= maxSubtype) chosen = p;
    return chosen;
}

}  // namespace

const MimePart* LeafRange::Enter(const MimePart* part, const MimePart** failed) const {
    // Recursion as deep as the tree, which parsing keeps within kMaxMultipartDepth.
    if (part->FirstChild() == nullptr) return part;
    if (select_ && IsAlternativeGroup(part)) {
        // One member stands for the group; its own groups are chosen again.
        const MimePart* chosen = ChooseAlternative(part, maxSubtype_);
        if (chosen == nullptr) {
            if (failed != nullptr && *failed == nullptr) *failed = part->FirstChild();
            return nullptr;
        }
        return Enter(chosen, failed);
    }
    for (const MimePart* child = part->FirstChild(); child != nullptr; child = child->NextSibling())
        if (const MimePart* leaf = Enter(child, failed)) return leaf;
    return nullptr;
}

const MimePart* LeafRange::First() const {
    if (root_ == nullptr) return nullptr;
    const MimePart* failed = nullptr;
    const MimePart* leaf = Enter(root_, &failed);
    // A group where nothing qualifies, met before anything to show, still shows
    // its first child.
    return failed != nullptr ? DescendToLeaf(failed) : leaf;
}

const MimePart* LeafRange::Next(const MimePart* current) const {
    const MimePart* done = current;  // a subtree the walk has finished
    for (;;) {
        // Up to the first finished part with a sibling after it. A member of an
        // alternative group stands for the whole group, so the walk leaves the
        // group: its other members are never reached.
        while (done != root_) {
            const MimePart* parent = done->Parent();
            if (parent == nullptr) return nullptr;
            if (select_ && IsAlternativeGroup(parent)) {
                done = parent;
            } else if (done->NextSibling() != nullptr) {
                break;
            } else {
                done = parent;
            }
        }
        if (done == root_) return nullptr;
        done = done->NextSibling();
        if (const MimePart* leaf = Enter(done, nullptr)) return leaf;
    }
}

}  // namespace kovax::engine
