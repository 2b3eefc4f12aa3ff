// OpenSSL, loaded on the first TLS call instead of at start-up. Loading and relocating
// libssl and libcrypto is the largest single cost of starting the program (and of its
// memory), yet most runs talk plain ws:// and http:// and never need them.
//
// Every OpenSSL function the program calls is defined here with its exact signature (the
// headers check it); the first call of any of them opens the library and each then
// forwards to the real one. A function the program starts to use without a line here is an
// undefined symbol at link time, never a silent gap.
#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#ifndef VORNIK_LIBSSL_SONAME
#define VORNIK_LIBSSL_SONAME "libssl.so.3"
#endif

namespace vornik::openssl {
namespace {

void* library() {
  // A failure is not kept: it may pass (too many open files, say), and the next TLS call
  // tries again instead of leaving TLS off for the rest of the run.
  static std::mutex lock;
  static void* handle = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  if (handle) return handle;
  // libssl brings libcrypto with it; both stay private to these lookups.
  handle = ::dlopen(VORNIK_LIBSSL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle) return handle;
  const char* why = ::dlerror();
  throw std::runtime_error(std::string("TLS is not available: cannot load " VORNIK_LIBSSL_SONAME " (") +
                           (why ? why : "unknown reason") + ")");
}

void* resolve(const char* name) {
  void* symbol = ::dlsym(library(), name);
  if (!symbol) throw std::runtime_error(std::string("TLS is not available: ") + VORNIK_LIBSSL_SONAME + " has no " + name);
  return symbol;
}

}  // namespace
}  // namespace vornik::openssl

// Hidden: the wrappers serve the module they are linked into and no other. Exported from a
// shared library, they would stand in for OpenSSL's own entry points in every object loaded
// after it, libssl's calls into itself included.
#define VORNIK_OPENSSL_FUNCTION(ret, name, params, args)                                    \
  extern "C" __attribute__((visibility("hidden"))) ret name params {                         \
    using Real = ret(*) params;                                                               \
    static const Real real = reinterpret_cast<Real>(vornik::openssl::resolve(#name));       \
    return real args;                                                                         \
  }

VORNIK_OPENSSL_FUNCTION(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))
VORNIK_OPENSSL_FUNCTION(size_t, BIO_ctrl_pending, (BIO * b), (b))
VORNIK_OPENSSL_FUNCTION(int, BIO_free, (BIO * a), (a))
VORNIK_OPENSSL_FUNCTION(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
                        (bio1, writebuf1, bio2, writebuf2))
VORNIK_OPENSSL_FUNCTION(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))
VORNIK_OPENSSL_FUNCTION(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))
VORNIK_OPENSSL_FUNCTION(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))
VORNIK_OPENSSL_FUNCTION(void, ERR_clear_error, (void), ())
VORNIK_OPENSSL_FUNCTION(unsigned long, ERR_get_error, (void), ())
VORNIK_OPENSSL_FUNCTION(const char*, ERR_lib_error_string, (unsigned long e), (e))
VORNIK_OPENSSL_FUNCTION(const char*, ERR_reason_error_string, (unsigned long e), (e))
VORNIK_OPENSSL_FUNCTION(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
VORNIK_OPENSSL_FUNCTION(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
VORNIK_OPENSSL_FUNCTION(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))
VORNIK_OPENSSL_FUNCTION(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ssl, int idx), (ssl, idx))
VORNIK_OPENSSL_FUNCTION(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))
VORNIK_OPENSSL_FUNCTION(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
VORNIK_OPENSSL_FUNCTION(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))
VORNIK_OPENSSL_FUNCTION(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))
VORNIK_OPENSSL_FUNCTION(int, SSL_CTX_set_ex_data, (SSL_CTX * ssl, int idx, void* data), (ssl, idx, data))
VORNIK_OPENSSL_FUNCTION(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))
VORNIK_OPENSSL_FUNCTION(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback),
                        (ctx, mode, callback))
VORNIK_OPENSSL_FUNCTION(int, SSL_accept, (SSL * ssl), (ssl))
VORNIK_OPENSSL_FUNCTION(int, SSL_connect, (SSL * ssl), (ssl))
VORNIK_OPENSSL_FUNCTION(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
VORNIK_OPENSSL_FUNCTION(void, SSL_free, (SSL * ssl), (ssl))
VORNIK_OPENSSL_FUNCTION(X509_VERIFY_PARAM*, SSL_get0_param, (SSL * ssl), (ssl))
VORNIK_OPENSSL_FUNCTION(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
VORNIK_OPENSSL_FUNCTION(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))
VORNIK_OPENSSL_FUNCTION(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
VORNIK_OPENSSL_FUNCTION(int, SSL_get_shutdown, (const SSL* ssl), (ssl))
VORNIK_OPENSSL_FUNCTION(SSL_verify_cb, SSL_get_verify_callback, (const SSL* s), (s))
VORNIK_OPENSSL_FUNCTION(int, SSL_get_verify_mode, (const SSL* s), (s))
VORNIK_OPENSSL_FUNCTION(long, SSL_get_verify_result, (const SSL* ssl), (ssl))
VORNIK_OPENSSL_FUNCTION(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
VORNIK_OPENSSL_FUNCTION(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))
VORNIK_OPENSSL_FUNCTION(int, SSL_set1_host, (SSL * s, const char* hostname), (s, hostname))
VORNIK_OPENSSL_FUNCTION(void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
VORNIK_OPENSSL_FUNCTION(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data))
VORNIK_OPENSSL_FUNCTION(void, SSL_set_verify, (SSL * s, int mode, SSL_verify_cb callback), (s, mode, callback))
VORNIK_OPENSSL_FUNCTION(int, SSL_shutdown, (SSL * s), (s))
VORNIK_OPENSSL_FUNCTION(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))
VORNIK_OPENSSL_FUNCTION(const SSL_METHOD*, TLS_client_method, (void), ())
VORNIK_OPENSSL_FUNCTION(const SSL_METHOD*, TLS_method, (void), ())
VORNIK_OPENSSL_FUNCTION(const SSL_METHOD*, TLS_server_method, (void), ())
VORNIK_OPENSSL_FUNCTION(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))
VORNIK_OPENSSL_FUNCTION(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))
VORNIK_OPENSSL_FUNCTION(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))
VORNIK_OPENSSL_FUNCTION(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ipasc),
                        (param, ipasc))
VORNIK_OPENSSL_FUNCTION(int, X509_check_host,
                        (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),
                        (x, chk, chklen, flags, peername))
VORNIK_OPENSSL_FUNCTION(int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags), (x, ipasc, flags))
VORNIK_OPENSSL_FUNCTION(const char*, X509_verify_cert_error_string, (long n), (n))
