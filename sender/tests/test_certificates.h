#pragma once
// Throwaway certificates for TLS tests, made in memory: a CA and server
// certificates it signs for the names and addresses a test needs.
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace kovax::sender::testing {

struct TestCertificate {
    std::string certificatePem;
    std::string keyPem;
};

class TestCa {
public:
    explicit TestCa(const std::string& name = "Kovax Test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // A server certificate for `altNames` ("DNS:mail.example.test", "IP:127.0.0.1").
    TestCertificate Issue(const std::vector<std::string>& altNames) const;
    // The CA certificate, to trust.
    const std::string& Pem() const { return pem_; }

private:
    EVP_PKEY* key_ = nullptr;
    X509* certificate_ = nullptr;
    std::string pem_;
};

// A server context holding `certificate`; the caller frees it.
SSL_CTX* ServerContext(const TestCertificate& certificate);

}  // namespace kovax::sender::testing
