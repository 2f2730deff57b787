#pragma once
// The account file "password.dat" of a user directory: the quota, the user's own
// address and 20 POP3 account records, in a fixed 5,824-byte little-endian layout
// that the installation writes and the extensions read.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovax {

inline constexpr size_t kAccountFileSize = 5824;
inline constexpr int kAccountRecordCount = 20;
inline constexpr const char* kAccountFileName = "password.dat";

struct Pop3Account {
    bool deleteAfterRetrieval = false;  // remove each message from the server once stored
    std::string server;
    std::string user;
    std::string password;

    // Server, user name and password are all present.
    bool InUse() const { return !server.empty() && !user.empty() && !password.empty(); }
};

class AccountFile {
public:
    // All zero: no accounts, quota 0, no address.
    AccountFile() : bytes_{} {}

    const std::array<unsigned char, kAccountFileSize>& Bytes() const { return bytes_; }
    std::array<unsigned char, kAccountFileSize>& Bytes() { return bytes_; }

    // Quota in megabytes of 1,000,000 bytes.
    uint32_t QuotaMegabytes() const;
    uint64_t QuotaBytes() const { return uint64_t{QuotaMegabytes()} * 1000000u; }
    std::string Email() const;

    // Record `number`, 1 to kAccountRecordCount.
    Pop3Account Record(int number) const;
    // The records in use from record 1 up to the first one not in use.
    std::vector<Pop3Account> AccountsInUse() const;

    // For whatever creates installations. Texts longer than their field hold are cut.
    void SetQuotaMegabytes(uint32_t quota);
    void SetEmail(std::string_view email);
    void SetRecord(int number, const Pop3Account& account);

private:
    std::array<unsigned char, kAccountFileSize> bytes_;
};

// The account file of `userDir`. Missing bytes (no file, an unreadable or short
// one, an empty `userDir`) read as zero.
AccountFile ReadAccountFile(const std::string& userDir);

// Replaces the account file of `userDir` in one step, readable by its owner only
// (it holds POP3 passwords). False when it could not be written.
bool WriteAccountFile(const std::string& userDir, const AccountFile& account);

}  // namespace kovax
