// A throw-away PKI for tests: a CA, an intermediate CA below it, a second unrelated
// CA and node certificates whose common names are core IDs, written as PEM files into a temporary
// directory that is removed with the object. Made with the OpenSSL API only.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace KaSecTest {

class TestPki {
public:
    enum class Issuer { Ca, OtherCa, Intermediate };

    struct NodeSpec {
        explicit NodeSpec(std::string cn, Issuer from = Issuer::Ca, bool isExpired = false,
                          std::string keyPassword = "")
            : commonName(std::move(cn)), issuer(from), expired(isExpired), password(std::move(keyPassword)) {}
        std::string commonName;
        Issuer issuer = Issuer::Ca;
        bool expired = false;
        std::string password;               // non-empty: the key file is encrypted with it
        std::vector<std::string> dnsNames;  // subject alternative names
        std::vector<std::string> ipAddresses;
    };

    struct Node {
        std::string certificateFile;
        std::string keyFile;
        std::string password;
    };

    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& GetDirectory() const { return dir_; }
    // PEM certificate of the CA / of the unrelated CA.
    std::string GetCaFile() const { return dir_ + "/ca.pem"; }
    std::string GetOtherCaFile() const { return dir_ + "/otherca.pem"; }
    // PEM certificate of the intermediate CA (issued by the CA), and both CAs in one file.
    std::string GetIntermediateFile() const { return dir_ + "/intermediate.pem"; }
    std::string GetCaAndIntermediateFile() const { return dir_ + "/ca-intermediate.pem"; }

    // Issues a certificate and key for `spec` into "<commonName>.pem" and "<commonName>.key".
    Node Issue(const NodeSpec& spec);
    Node Issue(const std::string& commonName) { return Issue(NodeSpec{commonName}); }

private:
    struct Authority;
    std::string dir_;
    std::unique_ptr<Authority> ca_;
    std::unique_ptr<Authority> otherCa_;
    std::unique_ptr<Authority> intermediate_;
};

}  // namespace KaSecTest
