/*
 * Makes throwaway X.509 material in memory with OpenSSL. TestCa creates a self-signed P-256 CA,
 * Issue creates a fresh key and a server certificate signed by that CA, and ServerContext loads
 * such a PEM pair into a TLS server context. Any failing step aborts the process through Require,
 * so callers never receive a partial certificate. Results leave as PEM strings, so the X509 and
 * key objects built along the way are freed before returning.
 */
#include "sender/tests/test_certificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace kovax::sender::testing {
namespace {

// Aborts the process on any failed step; no error value is ever returned.
void Require(bool ok) {
    if (!ok) std::abort();
}

X509* NewCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
    X509* certificate = X509_new();
    // The version field counts from zero, so 2 selects X.509 v3, the version that carries
    // extensions.
    Require(certificate && X509_set_version(certificate, 2) == 1);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Validity runs from one hour ago to 30 days ahead (30 × 86400 s). The backdating tolerates
    // small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 86400);
    Require(X509_set_pubkey(certificate, key) == 1);
    // The certificate is returned unsigned. Callers set the issuer, add extensions and sign last,
    // because the signature must cover everything.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    return certificate;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer and subject are given so that extensions referring to the issuer can be built.
    // For the CA, both are the same certificate.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Require(extension && X509_add_ext(certificate, extension, -1) == 1);
    // X509_add_ext stores its own copy, so the local extension is freed.
    X509_EXTENSION_free(extension);
}

std::string CertificatePem(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    Require(PEM_write_bio_X509(bio, certificate) == 1);
    char* data = nullptr;
    // The returned pointer points into the BIO's buffer, so the bytes are copied into a string
    // before BIO_free.
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, size_t(length));
    BIO_free(bio);
    return pem;
}

std::string KeyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    Require(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, size_t(length));
    BIO_free(bio);
    return pem;
}

}  // namespace

TestCa::TestCa(const std::string& name) {
    key_ = EVP_EC_gen("P-256");
    Require(key_ != nullptr);
    certificate_ = NewCertificate(key_, name, 1);
    // Using its own subject as the issuer makes the CA self-signed.
    X509_set_issuer_name(certificate_, X509_get_subject_name(certificate_));
    // The critical CA:TRUE constraint, together with keyCertSign below, is what lets this
    // certificate sign the server certificates.
    AddExtension(certificate_, certificate_, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate_, certificate_, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes after the extensions, using the CA's own key.
    Require(X509_sign(certificate_, key_, EVP_sha256()) > 0);
    pem_ = CertificatePem(certificate_);
}

TestCa::~TestCa() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
}

TestCertificate TestCa::Issue(const std::vector<std::string>& altNames) const {
    // This counter is shared by every TestCa, so issued serials keep rising across instances,
    // starting at 101.
    static long serial = 100;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Require(key != nullptr);
    X509* certificate = NewCertificate(key, "server", ++serial);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate_));
    std::string names;
    for (const std::string& name : altNames) names += (names.empty() ? "" : ",") + name;
    // An empty list produces no subjectAltName extension at all.
    if (!names.empty()) AddExtension(certificate, certificate_, NID_subject_alt_name, names);
    AddExtension(certificate, certificate_, NID_ext_key_usage, "serverAuth");
    // The certificate is signed with the CA's key_, not the new server key.
    Require(X509_sign(certificate, key_, EVP_sha256()) > 0);
    TestCertificate made{CertificatePem(certificate), KeyPem(key)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return made;
}

// The PEM strings are parsed back into objects, and the context takes its own references to them.
SSL_CTX* ServerContext(const TestCertificate& certificate) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    Require(context != nullptr);
    BIO* bio = BIO_new_mem_buf(certificate.certificatePem.data(), int(certificate.certificatePem.size()));
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(certificate.keyPem.data(), int(certificate.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // A parse failure or a certificate/key mismatch aborts here.
    Require(x509 && key && SSL_CTX_use_certificate(context, x509) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1);
    // The context holds its own references, so the locally parsed copies are freed.
    X509_free(x509);
    EVP_PKEY_free(key);
    return context;
}

}  // namespace kovax::sender::testing
