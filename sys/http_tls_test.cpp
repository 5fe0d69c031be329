// HTTPS: the local server with a certificate, and the client's certificate verification.
// Linux only: the Windows build of the server has no TLS.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>

#include "sys/http_client.h"
#include "sys/http_server.h"

namespace orvik::sys {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate for 127.0.0.1, made fresh for the test run.
struct SelfSigned {
  fs::path dir, cert, key;

  SelfSigned() {
    dir = fs::temp_directory_path() /
          ("orvik-tls-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x, pkey, EVP_sha256());
    BIO* c = BIO_new_file(cert.c_str(), "w");
    PEM_write_bio_X509(c, x);
    BIO_free(c);
    BIO* k = BIO_new_file(key.c_str(), "w");
    PEM_write_bio_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(k);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~SelfSigned() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(HttpTlsTest, ServerAnswersOverTLSAndClientVerifiesCertificates) {
  ASSERT_TRUE(HttpServer::httpsAvailable());
  SelfSigned pem;
  HttpServer srv;
  srv.Handle("GET", "/hello", [](const HttpRequest&) { return HttpResponse::text(200, "over tls"); });
  auto tls = srv.SetTLS(pem.cert.string(), pem.key.string());
  ASSERT_TRUE(tls) << tls.error().text();
  auto port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  EXPECT_TRUE(srv.baseURL().starts_with("https://"));

  // A client that trusts this certificate gets the answer.
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(pem.cert.string());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), *port});
  s.handshake(asio::ssl::stream_base::client);
  http::request<http::empty_body> req(http::verb::get, "/hello", 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> resp;
  http::read(s, buf, resp);
  EXPECT_EQ(resp.body(), "over tls");

  // Our client verifies against the system's trust store, which does not hold this certificate.
  HttpClient client;
  HttpClientRequest r;
  r.url = srv.baseURL() + "/hello";
  auto refused = client.Do(r);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();
}

TEST(HttpTlsTest, RefusesMissingCertificate) {
  HttpServer srv;
  EXPECT_FALSE(srv.SetTLS("/nonexistent/cert.pem", "/nonexistent/key.pem"));
}

}  // namespace
}  // namespace orvik::sys

#endif
