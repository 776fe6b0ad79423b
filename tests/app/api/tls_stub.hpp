// A small HTTPS server on 127.0.0.1 for outbound-fetch tests: a certificate authority
// and a server certificate made at start, one canned answer for every request.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace talvo::test {

// Answers HTTPS requests from one background thread, using a certificate chain the constructor
// builds in memory. A client that trusts ca_file can verify the server certificate, which that
// authority signs. A test sets the reply with answer(), lets its code fetch url(), then looks at
// requests() and last_request(). The mutex guards the reply fields and the stored request; the
// counter and the stop flag are atomic. Connections are served one after another, each with at
// most one reply.
class TlsStub {
 public:
  // Writes the authority's certificate to `ca_file`.
  explicit TlsStub(const std::filesystem::path& ca_file) {
    ca_key_ = EVP_EC_gen("P-256");
    // With no issuer given, the certificate names itself as issuer and is signed with its own key,
    // which makes it the root.
    ca_ = make_cert(ca_key_, "Talvicor Test CA", nullptr, ca_key_, true);
    key_ = EVP_EC_gen("P-256");
    cert_ = make_cert(key_, "127.0.0.1", ca_, ca_key_, false);
    if (std::FILE* f = std::fopen(ca_file.c_str(), "w")) {
      PEM_write_X509(f, ca_);
      std::fclose(f);
    }

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("tls stub cannot listen");
    }
    // The port was left at zero in the bind, so the system picked a free one; it is read back
    // here.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since serve() uses the context and the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }

  ~TlsStub() {
    // Set before the shutdown, which wakes the blocked accept() with an error: serve() then sees
    // the flag and returns instead of retrying.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread must be gone before the context it uses is freed.
    thread_.join();
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    X509_free(ca_);
    EVP_PKEY_free(key_);
    EVP_PKEY_free(ca_key_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/version.json") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Stays in force for later requests until the next call; before the first call the reply is
  // status 200 with an empty JSON object.
  void answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  int requests() const { return requests_.load(); }
  std::string last_request() {
    std::lock_guard<std::mutex> lk(mu_);
    return last_request_;
  }

 private:
  static X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    // Shared by all stubs in the process, so no two certificates get the same serial number.
    static std::atomic<long> serial{1};
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Starting an hour back tolerates a slightly slow clock; the whole validity is 25 hours.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    // The key identifiers are computed from these certificates, so the public key has to be set by
    // now.
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto ext = [&](int nid, const char* value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    };
    ext(NID_subject_key_identifier, "hash");
    if (ca) {
      ext(NID_basic_constraints, "critical,CA:TRUE");
      ext(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      ext(NID_basic_constraints, "critical,CA:FALSE");
      ext(NID_authority_key_identifier, "keyid");
      ext(NID_key_usage, "critical,digitalSignature");
      ext(NID_ext_key_usage, "serverAuth");
      // url() uses a numeric host, which clients match against an IP entry, not a DNS one.
      ext(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signed last, because the signature covers every field and extension set above.
    X509_sign(x, issuer_key, EVP_sha256());
    return x;
  }

  void serve() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends the headers; a body is kept only as far as it came
        // in the same reads.
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, n);
        }
        std::string reply;
        {
          // Status, type and body come from the same answer() call, and the lock is released
          // before the network write.
          std::lock_guard<std::mutex> lk(mu_);
          last_request_ = req;
          reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: " + content_type_ +
                  "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        }
        // Counted before the write, so a client holding its reply already finds its request in
        // requests().
        ++requests_;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  EVP_PKEY* ca_key_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  X509* ca_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string content_type_ = "application/json";
  std::string last_request_;
  std::atomic<int> requests_{0};
};

}  // namespace talvo::test
