/*
 * Keeps the account file as a byte array inside AccountFile and decodes each field from fixed
 * offsets whenever it is asked for. Numbers are 32-bit little-endian and texts are NUL-terminated
 * fields; the setters encode them in place. ReadAccountFile fills the array from disk and leaves
 * any bytes it cannot read as zero. WriteAccountFile hands the whole array to a ReplacingFile.
 */
#include "common/account_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/user_tree.h"
#include "platform/replacing_file.h"

namespace kovax {

namespace {

constexpr size_t kQuotaOffset = 200;
constexpr size_t kEmailOffset = 254;
constexpr size_t kEmailSize = 50;
// The records follow the 50-byte address field (254 + 50 = 304), and 304 + 20 × 276 = 5,824 bytes,
// which is the whole file size.
constexpr size_t kRecordsOffset = 304;
constexpr size_t kRecordSize = 276;

// These offsets are within one record; the password field ends at byte 124, and bytes 124 to 275
// of a record are neither read nor written here.
constexpr size_t kDeleteFlagOffset = 0;
constexpr size_t kServerOffset = 4;
constexpr size_t kServerSize = 50;
constexpr size_t kUserOffset = 54;
constexpr size_t kUserSize = 20;
constexpr size_t kPasswordOffset = 74;
constexpr size_t kPasswordSize = 50;

// Byte 0 is the lowest, so the value is the same whatever the host's own byte order.
uint32_t LoadLe32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreLe32(unsigned char* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// A text ends at its first NUL; a field without one still leaves room for it, so
// at most size - 1 bytes count.
std::string LoadText(const unsigned char* field, size_t size) {
    const auto* begin = reinterpret_cast<const char*>(field);
    return std::string(begin, ::strnlen(begin, size - 1));
}

void StoreText(unsigned char* field, size_t size, std::string_view text) {
    std::memset(field, 0, size);
    // Text after an embedded NUL would be lost on reading anyway, so it is dropped before copying.
    // The zeroed last byte keeps every stored field terminated.
    text = text.substr(0, text.find('\0'));
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// For example, record 1 starts at 304 and record 20 at 304 + 19 × 276 = 5,548.
size_t RecordOffset(int number) { return kRecordsOffset + kRecordSize * size_t(number - 1); }

bool ValidRecord(int number) { return number >= 1 && number <= kAccountRecordCount; }

}  // namespace

uint32_t AccountFile::QuotaMegabytes() const { return LoadLe32(&bytes_[kQuotaOffset]); }

std::string AccountFile::Email() const { return LoadText(&bytes_[kEmailOffset], kEmailSize); }

Pop3Account AccountFile::Record(int number) const {
    Pop3Account account;
    // An out-of-range number yields an empty account, which InUse reports as not in use.
    if (!ValidRecord(number)) return account;
    const unsigned char* record = &bytes_[RecordOffset(number)];
    account.deleteAfterRetrieval = LoadLe32(record + kDeleteFlagOffset) != 0;
    account.server = LoadText(record + kServerOffset, kServerSize);
    account.user = LoadText(record + kUserOffset, kUserSize);
    account.password = LoadText(record + kPasswordOffset, kPasswordSize);
    return account;
}

std::vector<Pop3Account> AccountFile::AccountsInUse() const {
    std::vector<Pop3Account> accounts;
    for (int number = 1; number <= kAccountRecordCount; ++number) {
        Pop3Account account = Record(number);
        // The first record not in use ends the list, so filled records after a gap are not
        // returned.
        if (!account.InUse()) break;
        accounts.push_back(std::move(account));
    }
    return accounts;
}

void AccountFile::SetQuotaMegabytes(uint32_t quota) { StoreLe32(&bytes_[kQuotaOffset], quota); }

void AccountFile::SetEmail(std::string_view email) {
    StoreText(&bytes_[kEmailOffset], kEmailSize, email);
}

void AccountFile::SetRecord(int number, const Pop3Account& account) {
    if (!ValidRecord(number)) return;
    unsigned char* record = &bytes_[RecordOffset(number)];
    StoreLe32(record + kDeleteFlagOffset, account.deleteAfterRetrieval ? 1 : 0);
    StoreText(record + kServerOffset, kServerSize, account.server);
    StoreText(record + kUserOffset, kUserSize, account.user);
    StoreText(record + kPasswordOffset, kPasswordSize, account.password);
}

AccountFile ReadAccountFile(const std::string& userDir) {
    AccountFile account;
    if (userDir.empty()) return account;
    const std::string path = JoinPath(userDir, kAccountFileName);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return account;
    auto& bytes = account.Bytes();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted read is retried. Any other error zeroes the whole array, so a partly read
        // file never reaches callers.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            bytes.fill(0);
            break;
        }
        // At end of file, a short file leaves its remaining bytes zero from the constructor.
        if (n == 0) break;
        done += size_t(n);
    }
    ::close(fd);
    return account;
}

bool WriteAccountFile(const std::string& userDir, const AccountFile& account) {
    if (userDir.empty()) return false;
    ReplacingFile file;
    if (!file.Open(JoinPath(userDir, kAccountFileName), 0600)) return false;
    const auto& bytes = account.Bytes();
    file.Writer().WriteRaw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Success depends on Commit, so a replacement that fails to complete reports false.
    return file.Commit(/*durable=*/true);
}

}  // namespace kovax
