// The whole entry path: the test extension module loaded as the web host loads
// an extension, called through the C request block.
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/extension_abi.h"
#include "platform/directory.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::bridge {
namespace {

// The host side of one request: the block's callbacks record into it.
struct HostConnection {
    // The body the extension reads through readClient. bodyRead counts the bytes Read has handed
    // out so far, so each call continues where the last one stopped.
    std::string body;
    size_t bodyRead = 0;
    std::string status, headers, written, redirect, localUrl;

    // Hands out at most five bytes per call, fewer when the extension asks for less or the body
    // runs out, which forces many short reads. Example: with 17 bytes left and a large request,
    // the calls give 5, 5, 5 and 2 bytes. The next call gives 0 bytes while still returning 1, and
    // that is how the end of the body shows.
    static int Read(void* connection, void* buffer, uint32_t* size) {
        auto* self = static_cast<HostConnection*>(connection);
        const size_t n = std::min<size_t>({*size, 5, self->body.size() - self->bodyRead});
        std::memcpy(buffer, self->body.data() + self->bodyRead, n);
        self->bodyRead += n;
        *size = static_cast<uint32_t>(n);
        return 1;
    }
    // Takes every byte offered and leaves *size as passed, so the extension never sees a short
    // write.
    static int Write(void* connection, const void* buffer, uint32_t* size) {
        static_cast<HostConnection*>(connection)->written.append(static_cast<const char*>(buffer), *size);
        return 1;
    }
    // Each call replaces the recorded status and headers, so the tests see the last header sent.
    static int Header(void* connection, const char* status, const char* headers) {
        auto* self = static_cast<HostConnection*>(connection);
        self->status = status;
        self->headers = headers;
        return 1;
    }
    // The redirect tests tell these apart: a local path such as /user/a.htm must arrive through
    // SendUrl, and a full URL through Redirect.
    static int Redirect(void* connection, const char* url) {
        static_cast<HostConnection*>(connection)->redirect = url;
        return 1;
    }
    static int SendUrl(void* connection, const char* url) {
        static_cast<HostConnection*>(connection)->localUrl = url;
        return 1;
    }
    // A host that sends files itself: it reads them before the call returns.
    int filesTaken = 0;
    // Copies length bytes from offset with pread, which leaves the descriptor's own position
    // alone, and adds them to written as though they had gone to the client. A short read returns
    // 0, so the extension sees a failed send.
    static int SendFile(void* connection, int fd, uint64_t offset, uint64_t length) {
        auto* self = static_cast<HostConnection*>(connection);
        std::string bytes(length, '\0');
        if (::pread(fd, bytes.data(), bytes.size(), off_t(offset)) != ssize_t(bytes.size())) return 0;
        self->written += bytes;
        ++self->filesTaken;
        return 1;
    }
};

class ExtensionEntry : public ::testing::Test {
protected:
    // TMPDIR points at temp_ before the module is loaded. TemporaryDirectoryIsClean searches that
    // same directory for leftover VZ files.
    void SetUp() override {
        ::setenv("TMPDIR", temp_.Path().c_str(), 1);
        // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here rather than
        // inside a test. RTLD_LOCAL keeps the module's symbols out of the global scope.
        module_ = ::dlopen(KOVAX_TEST_EXTENSION, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << ::dlerror();
        version_ = reinterpret_cast<KovaxGetExtensionVersionFn>(::dlsym(module_, "GetExtensionVersion"));
        proc_ = reinterpret_cast<KovaxHttpExtensionProcFn>(::dlsym(module_, "HttpExtensionProc"));
        ASSERT_NE(version_, nullptr);
        ASSERT_NE(proc_, nullptr);
    }
    void TearDown() override {
        if (module_) ::dlclose(module_);
        ::unsetenv("TMPDIR");
    }

    // size claims the full current layout. Fields not set here, sendFile among them, are zero from
    // the value-initialisation, so by default the extension must send its page in pieces through
    // writeClient.
    KovaxRequestBlock Block(HostConnection& host, const char* method, const char* query) {
        KovaxRequestBlock block{};
        block.size = sizeof block;
        block.connection = &host;
        block.method = method;
        block.queryString = query;
        block.remoteUser = "taro";
        block.readClient = HostConnection::Read;
        block.writeClient = HostConnection::Write;
        block.sendResponseHeader = HostConnection::Header;
        block.sendRedirect = HostConnection::Redirect;
        block.sendUrl = HostConnection::SendUrl;
        return block;
    }

    bool TemporaryDirectoryIsClean() const {
        std::vector<DirEntry> entries;
        ListDirectory(temp_.Path(), "VZ*", entries);
        return entries.empty();
    }

    ::kovax::testing::ScopedTempDir temp_;
    void* module_ = nullptr;
    KovaxGetExtensionVersionFn version_ = nullptr;
    KovaxHttpExtensionProcFn proc_ = nullptr;
};

TEST_F(ExtensionEntry, ReportsVersionTwoPointZero) {
    KovaxExtensionVersion version;
    // With the block filled with 'x', a description left without its terminating NUL would not
    // compare equal. The check therefore proves the string was written whole.
    std::memset(&version, 'x', sizeof version);
    EXPECT_EQ(version_(&version), 1);
    EXPECT_EQ(version.version, 0x00020000u);
    EXPECT_STREQ(version.description, "KOVAX_1");
    EXPECT_EQ(version_(nullptr), 0);
}

TEST_F(ExtensionEntry, GetRequestAnsweredWithAPage) {
    HostConnection host;
    KovaxRequestBlock block = Block(host, "GET", "TYPE=PAGE&TEXT=hello+world");
    EXPECT_EQ(proc_(&block), KOVAX_STATUS_SUCCESS);
    EXPECT_EQ(block.statusCode, 200u);
    EXPECT_EQ(host.status, "200 Ok");
    EXPECT_EQ(host.headers, "Content-Type: text/html\r\n\r\n");
    EXPECT_EQ(host.written, "<p>hello world|2|taro</p>");
    EXPECT_TRUE(TemporaryDirectoryIsClean());
}

// The first 7 bytes of the body sit in the block as data and availableBytes. The rest comes
// through Read five bytes at a time, and totalBytes tells the extension how much to expect in all.
TEST_F(ExtensionEntry, PostBodyPartlyReceivedAndPartlyRead) {
    HostConnection host;
    const std::string body = "TYPE=PAGE&TEXT=%E6%97%A5";
    host.body = body.substr(7);
    KovaxRequestBlock block = Block(host, "POST", "");
    block.totalBytes = static_cast<uint32_t>(body.size());
    block.availableBytes = 7;
    block.data = reinterpret_cast<const unsigned char*>(body.data());
    EXPECT_EQ(proc_(&block), KOVAX_STATUS_SUCCESS);
    // The three UTF-8 bytes of TEXT come out as two bytes, so the value is converted before it
    // reaches the page.
    EXPECT_EQ(host.written, "<p>\x93\xFA|1|taro</p>");
}

TEST_F(ExtensionEntry, RedirectsAndFailures) {
    {
        HostConnection host;
        KovaxRequestBlock block = Block(host, "GET", "TYPE=REDIRECT&URL=%2Fuser%2Fa.htm");
        EXPECT_EQ(proc_(&block), KOVAX_STATUS_SUCCESS);
        EXPECT_EQ(host.localUrl, "/user/a.htm");
    }
    {
        HostConnection host;
        KovaxRequestBlock block = Block(host, "GET", "TYPE=REDIRECT&URL=http%3A%2F%2Fexample.jp%2F");
        EXPECT_EQ(proc_(&block), KOVAX_STATUS_SUCCESS);
        EXPECT_EQ(host.redirect, "http://example.jp/");
    }
    // Both TYPE=THROW and TYPE=NONE end in KOVAX_STATUS_ERROR with the same DllFuncError page.
    for (const char* type : {"TYPE=THROW", "TYPE=NONE"}) {
        HostConnection host;
        KovaxRequestBlock block = Block(host, "GET", type);
        EXPECT_EQ(proc_(&block), KOVAX_STATUS_ERROR);
        EXPECT_EQ(host.written, ErrorPage("DllFuncError")) << type;
    }
    HostConnection host;
    // A null query string gets the KeyCreateError page instead.
    KovaxRequestBlock block = Block(host, "GET", nullptr);
    EXPECT_EQ(proc_(&block), KOVAX_STATUS_ERROR);
    EXPECT_EQ(host.written, ErrorPage("KeyCreateError"));
    EXPECT_TRUE(TemporaryDirectoryIsClean());
}

// A host that takes files gets the same page as one that takes pieces; a host
// of the layout before sendFile is served in pieces, whatever lies beyond.
TEST_F(ExtensionEntry, FilesOrPiecesGiveTheSamePage) {
    HostConnection pieces;
    KovaxRequestBlock block = Block(pieces, "GET", "TYPE=SUMMARY&ROWS=300");
    EXPECT_EQ(proc_(&block), KOVAX_STATUS_SUCCESS);
    ASSERT_GT(pieces.written.size(), 20000u);

    HostConnection files;
    block = Block(files, "GET", "TYPE=SUMMARY&ROWS=300");
    block.sendFile = HostConnection::SendFile;
    EXPECT_EQ(proc_(&block), KOVAX_STATUS_SUCCESS);
    EXPECT_EQ(files.headers, pieces.headers);
    EXPECT_EQ(files.written, pieces.written);
    // With sendFile present, the page still matches byte for byte, and exactly one SendFile call
    // was made.
    EXPECT_EQ(files.filesTaken, 1);

    HostConnection older;
    block = Block(older, "GET", "TYPE=SUMMARY&ROWS=300");
    // A size equal to KOVAX_REQUEST_BLOCK_BASE_SIZE marks a block that ends before sendFile. The
    // extension must judge by size rather than by the field's contents, since calling the pointer
    // 1 would crash the test.
    block.size = KOVAX_REQUEST_BLOCK_BASE_SIZE;
    block.sendFile = reinterpret_cast<decltype(block.sendFile)>(1);  // beyond the block: never called
    EXPECT_EQ(proc_(&block), KOVAX_STATUS_SUCCESS);
    EXPECT_EQ(older.written, pieces.written);
    EXPECT_TRUE(TemporaryDirectoryIsClean());
}

TEST_F(ExtensionEntry, BlockOfAnOlderLayoutIsNotRead) {
    HostConnection host;
    KovaxRequestBlock block = Block(host, "GET", "TYPE=PAGE");
    // A size below the base layout is refused before any callback runs: no status was sent.
    block.size = KOVAX_REQUEST_BLOCK_BASE_SIZE - 1;
    EXPECT_EQ(proc_(&block), KOVAX_STATUS_ERROR);
    EXPECT_EQ(host.status, "");
    EXPECT_EQ(proc_(nullptr), KOVAX_STATUS_ERROR);
}

}  // namespace
}  // namespace kovax::bridge
