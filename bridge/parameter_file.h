#pragma once
// The parameter file that carries one request's decoded parameters to its
// handler, and the window of at most kWindowSlots parameters through which the
// handler reads them by name.
//
// Layout (integers unsigned 32-bit little-endian, offsets from the file start): a
// table of N 16-byte entries {name offset, name length including its NUL, value
// offset, value length}, then for each parameter its name and a NUL, and its value
// converted to Shift-JIS and a NUL. N is not stored; it travels beside the file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bridge/request_decoder.h"

namespace kovax::bridge {

inline constexpr size_t kParamEntrySize = 16;
inline constexpr uint32_t kWindowSlots = 100;

// Builds a parameter file from parameters handed over one at a time, as the
// decoder finds them: each value is converted and its name and value set
// down at once, so memory holds one value and the table, never the request.
// Data beyond kSpillBytes waits in an unnamed file in `spillDirectory`.
class ParameterFileWriter {
public:
    static constexpr size_t kSpillBytes = 256 * 1024;

    explicit ParameterFileWriter(std::string spillDirectory);
    ~ParameterFileWriter();
    ParameterFileWriter(const ParameterFileWriter&) = delete;
    ParameterFileWriter& operator=(const ParameterFileWriter&) = delete;

    // Converts `parameter`'s value to Shift-JIS (left converted there) and
    // records it. False when it cannot be kept (the writer has then failed).
    bool Add(Parameter& parameter);
    // Writes the file through `fd`, a new empty file open for writing, and
    // closes it. False on any write failure, now or in Add.
    bool Finish(int fd);

    uint32_t Count() const { return uint32_t(table_.size() / kParamEntrySize); }
    bool Failed() const { return failed_; }

private:
    void Put(std::string_view bytes);

    const std::string spillDirectory_;
    std::string table_;
    std::string data_;  // what is not in the spill file
    int spill_ = -1;
    uint64_t offset_ = 0;  // bytes of data so far
    bool failed_ = false;
};

// Writes `parameters` to the file at `path` (created or truncated). Every value is
// converted to Shift-JIS on the way and left converted in `parameters`. False
// when the file cannot be written or would not fit 32-bit offsets.
bool WriteParameterFile(std::vector<Parameter>& parameters, const std::string& path);
// The same through `fd`, a new empty file open for writing, which it closes.
bool WriteParameterFile(std::vector<Parameter>& parameters, int fd);

// The name as the handler finds it: stored up to its first byte from 0 to 8.
std::string_view StoredName(std::string_view name);

// Reads a parameter file by name, holding at most kWindowSlots parameters at a
// time (their names; a value is read when it is asked for). Entries that point outside the file end a load as a failed read does; the
// parameters not loaded count as absent.
class ParameterWindow {
public:
    ParameterWindow() = default;
    ~ParameterWindow();
    ParameterWindow(const ParameterWindow&) = delete;
    ParameterWindow& operator=(const ParameterWindow&) = delete;

    // Opens the file holding `count` parameters and loads the window at 0. False
    // when the file cannot be opened.
    bool Open(const std::string& path, uint32_t count);
    void Close();

    // The value of the first parameter named exactly `name` (case matters): the
    // current window first, then the windows from parameter 0 on, 100 at a time.
    // Empty when there is none. The result is a copy the caller owns. A name
    // found nowhere once lets later lookups of absent names skip the file.
    std::string Get(std::string_view name);
    // The values of every parameter named exactly `name`, in file order: one
    // walk over the whole file.
    std::vector<std::string> GetAll(std::string_view name);

    // First parameter index of the current window.
    uint32_t Start() const { return start_; }

private:
    struct Slot {
        std::string name;
        uint64_t valueOffset = 0;
        uint32_t valueLength = 0;
    };

    void Load(uint32_t start);
    const Slot* Find(std::string_view name) const;
    std::string Value(const Slot& slot) const;
    bool ReadBytes(uint64_t offset, uint32_t length, char* out) const;
    // A field read as text: it ends at its first NUL.
    bool ReadText(uint64_t offset, uint32_t length, std::string& out) const;

    int fd_ = -1;
    uint64_t fileSize_ = 0;
    std::string whole_;  // a small file read at once, in place of a read per text
    uint32_t count_ = 0;
    uint32_t start_ = 0;
    std::vector<Slot> slots_;  // the parameters loaded, in order
    // Every name of the file, once one lookup has read them all: handlers ask
    // for many names that are absent (unticked check boxes), and rereading the
    // whole file for each would make their requests quadratic.
    std::optional<std::unordered_set<std::string>> allNames_;
};

}  // namespace kovax::bridge
