#pragma once
// An ordered list of addresses with a read cursor: First() gives the first and
// puts the cursor after it, Next() gives the one at the cursor and advances.
#include <string>
#include <vector>

namespace kovax::sender {

class CAddressList {
public:
    void Append(std::string address) { items_.push_back(std::move(address)); }
    // The address, or none at the end; valid until the list changes.
    const char* First() {
        cursor_ = 0;
        return Next();
    }
    const char* Next() { return cursor_ < items_.size() ? items_[cursor_++].c_str() : nullptr; }
    size_t Size() const { return items_.size(); }

private:
    std::vector<std::string> items_;
    size_t cursor_ = 0;
};

}  // namespace kovax::sender
