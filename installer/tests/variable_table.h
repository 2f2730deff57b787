#pragma once
// Test fixture: a script variable block with its tables on the heap, each exactly
// as large as the block says, so AddressSanitizer sees any access outside them.
#include <cstring>
#include <memory>
#include <string>

#include "installer/gantrel.h"

namespace kovax::gantrel::testing {

class VariableTable {
public:
    explicit VariableTable(int maxVariables = 16, int nameSize = 64, int valueSize = 512,
                           std::string resultName = "RESULT")
        : names_(new char[std::size_t(maxVariables) * std::size_t(nameSize)]()),
          values_(new char[std::size_t(maxVariables) * std::size_t(valueSize)]()),
          result_(std::move(resultName)) {
        block_.maxVariables = maxVariables;
        block_.nameSize = nameSize;
        block_.valueSize = valueSize;
        block_.names = names_.get();
        block_.values = values_.get();
        block_.resultName = result_.c_str();
    }

    // Adds "%name%" = value as the setup program would; both must fit their slots.
    VariableTable& Define(const std::string& name, const std::string& value) {
        const std::size_t i = std::size_t(block_.count++);
        const std::string slotName = "%" + name + "%";
        std::memcpy(NameSlot(i), slotName.c_str(), slotName.size() + 1);
        std::memcpy(ValueSlot(i), value.c_str(), value.size() + 1);
        return *this;
    }

    // The value of the first slot named "%name%"; "<none>" when there is none.
    std::string Value(const std::string& name) const {
        const std::string slotName = "%" + name + "%";
        for (int i = 0; i < block_.count && i < block_.maxVariables; ++i)
            if (std::string(NameSlot(i), ::strnlen(NameSlot(i), block_.nameSize)) == slotName)
                return std::string(ValueSlot(i), ::strnlen(ValueSlot(i), block_.valueSize));
        return "<none>";
    }

    std::string Result() const { return Value(result_); }

    char* NameSlot(std::size_t i) const { return names_.get() + i * std::size_t(block_.nameSize); }
    char* ValueSlot(std::size_t i) const { return values_.get() + i * std::size_t(block_.valueSize); }

    GantrelVariables* block() { return &block_; }

private:
    std::unique_ptr<char[]> names_;
    std::unique_ptr<char[]> values_;
    std::string result_;
    GantrelVariables block_{};
};

}  // namespace kovax::gantrel::testing
