#pragma once
// The walk over the parts of a tree that a rendering shows, as a range.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "mailmanager/engine/mime_part.h"

namespace kovax::engine {

// With `select`, one child of each multipart/alternative group is visited: the
// last whose subtype code is at most `maxSubtype`, a multipart child counting as
// its first leaf and visited leaf by leaf (a group where nothing qualifies shows
// its first child when it comes first in the tree, and nothing otherwise); the
// rest of the group is skipped. Without `select`, every leaf is
// visited. A null root is an empty range.
class LeafRange {
public:
    LeafRange(const MimePart* root, bool select, int32_t maxSubtype)
        : root_(root), select_(select), maxSubtype_(maxSubtype) {}

    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = MimePart;
        using difference_type = std::ptrdiff_t;
        using pointer = const MimePart*;
        using reference = const MimePart&;

        Iterator() = default;
        const MimePart& operator*() const { return *part_; }
        const MimePart* operator->() const { return part_; }
        Iterator& operator++() {
            part_ = range_->Next(part_);
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator& other) const { return part_ == other.part_; }

    private:
        friend class LeafRange;
        Iterator(const LeafRange* range, const MimePart* part) : range_(range), part_(part) {}
        const LeafRange* range_ = nullptr;
        const MimePart* part_ = nullptr;
    };

    Iterator begin() const { return Iterator(this, First()); }
    Iterator end() const { return Iterator(this, nullptr); }

private:
    const MimePart* First() const;
    // The leaf after `current`: the walk only ever moves forward in the tree,
    // so it ends on every tree and visits each part at most once.
    const MimePart* Next(const MimePart* current) const;
    // The first leaf to show in the subtree of `part`; null when it shows
    // nothing. `failed`, when given and still null, receives the first member of
    // the first alternative group met where nothing qualifies.
    const MimePart* Enter(const MimePart* part, const MimePart** failed) const;

    const MimePart* root_;
    bool select_;
    int32_t maxSubtype_;
};

}  // namespace kovax::engine
