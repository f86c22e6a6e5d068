// TTlsStream on OpenSSL 3. The only file that includes OpenSSL.
//
// The TLS records travel through the TSocket itself (a BIO of our own over its
// Read and Write), not over its handle: the socket's time-outs, deadline and
// Status keep working under TLS exactly as without it, and the library never
// touches a system socket.

#include "tls/TTlsStream.h"

// Before any system header, which may define htons as a macro.
#include "net/WinSock.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace {

// What the BIO saw of the socket during one library call.
struct Channel {
  TSocket* Socket = nullptr;
  bool Eof = false;     // the peer closed the connection
  bool Failed = false;  // a socket Read or Write failed; its Status says why
};

int ChannelWrite(BIO* bio, const char* data, int length) {
  auto* channel = static_cast<Channel*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  // TSocket::Write sends everything or fails.
  if (channel->Socket->Write(data, length) != length) {
    channel->Failed = true;
    return -1;
  }
  return length;
}

int ChannelRead(BIO* bio, char* data, int length) {
  auto* channel = static_cast<Channel*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  const int32_t n = channel->Socket->Read(data, length);
  if (n > 0) return n;
  if (channel->Socket->Status == 0) {
    channel->Eof = true;
    return 0;
  }
  channel->Failed = true;
  return -1;
}

long ChannelControl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  auto* channel = static_cast<Channel*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:  // every write has gone out already
      return 1;
    case BIO_CTRL_EOF:
      return channel && channel->Eof ? 1 : 0;
    default:
      return 0;
  }
}

int ChannelCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The cause of a failed library call, from the thread's error queue, which it
// empties. Reason texts name protocol faults, never data.
std::string LibraryReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  // A failed system call (an unreadable file) carries the system's error number.
  if (ERR_SYSTEM_ERROR(code)) return std::generic_category().message(ERR_GET_REASON(code));
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
}

// Whether `directory` holds a certificate under the name the library looks
// it up by: the subject's hash, a dot and a number (1a2b3c4d.0).
bool HasHashLinks(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    int hex = 0;
    while (hex < 8 && std::isxdigit(static_cast<unsigned char>(name[hex]))) ++hex;
    if (hex == 8 && name[8] == '.' && std::isdigit(static_cast<unsigned char>(name[9]))) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool SameFile(const char* a, const char* b) {
  struct stat first, second;
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The system's trust store for `ctx`. Loaded whole, the bundle file parses
// every anchor into memory, some 0.8 MB of heap for Debian's 144, when a
// connection needs one. The certificate directory serves the same anchors
// one at a time, read when a chain is checked; so it alone is used when it
// holds the hashed names and the bundle is the system's own (SSL_CERT_FILE
// unset, or naming that same file). Otherwise, a bundle named on purpose or a
// directory without the hashed names, both are set as the library would.
void UseSystemStore(SSL_CTX* ctx) {
  bool directoryAlone = false;
  const char* bundle = std::getenv(X509_get_default_cert_file_env());
  if (!bundle || SameFile(bundle, X509_get_default_cert_file())) {
    const char* named = std::getenv(X509_get_default_cert_dir_env());
    const std::string directories = named ? named : X509_get_default_cert_dir();
    // The variable may list several, as the library reads it.
    size_t start = 0;
    while (!directoryAlone && start <= directories.size()) {
      size_t end = directories.find(':', start);
      if (end == std::string::npos) end = directories.size();
      directoryAlone = end > start && HasHashLinks(directories.substr(start, end - start));
      start = end + 1;
    }
  }
  const int set =
      directoryAlone ? SSL_CTX_set_default_verify_dir(ctx) : SSL_CTX_set_default_verify_paths(ctx);
  if (set != 1) ERR_clear_error();
}

bool IsIpAddress(const std::string& host) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
  ERR_clear_error();
  if (!address) return false;
  ASN1_OCTET_STRING_free(address);
  return true;
}

// One client context per set of options, each with the sessions its
// connections made, by host and port. Kept for the life of the process, that
// is, for one run of the gateway.
class Contexts {
 public:
  struct Context {
    SSL_CTX* Ctx = nullptr;
    std::map<std::string, SSL_SESSION*> Sessions;
  };

  static Contexts& Instance() {
    // Made on first use. Its constructor starts the library, which registers
    // the library's own clean-up with atexit first; so at exit this destructor
    // frees what it holds before the library shuts down, and nothing is left
    // behind for a leak checker.
    static Contexts instance;
    return instance;
  }

  /// The context for `options`, made on first use; null with `error` set when
  /// it cannot be made (an unreadable CA file).
  Context* For(const TlsOptions& options, std::string& error) {
    const std::string caFile = options.Verify ? options.CaFile : std::string();
    std::lock_guard<std::mutex> lock(lock_);
    auto key = std::make_pair(options.Verify, caFile);
    auto known = contexts_.find(key);
    if (known != contexts_.end()) return &known->second;
    if (caFile.find('\0') != std::string::npos) {
      error = "cannot read the CA file " + caFile.substr(0, caFile.find('\0'));
      return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
      error = "cannot start TLS: " + LibraryReason();
      return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A peer that closes without the closing alert is taken to have closed:
    // mail servers often do, and SMTP and POP3 tell a whole reply or message
    // from a cut one by their own terminators.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Whatever has arrived is taken from the socket in one read, not a record
    // header and then its body in two: a multi-line reply written a line at a
    // time comes as many small records, and each socket read is a wait and a
    // receive. Only this connection's SSL object ever reads from its socket,
    // so nothing else misses the bytes held here.
    SSL_CTX_set_read_ahead(ctx, 1);
    // Sessions are kept here, not in the library's cache; TLS 1.3 hands them
    // over after the handshake, whenever its tickets arrive.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
    if (options.Verify) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      UseSystemStore(ctx);
      if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
        error = "cannot read the CA file " + caFile + ": " + LibraryReason();
        SSL_CTX_free(ctx);
        return nullptr;
      }
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    Context& made = contexts_[key];
    made.Ctx = ctx;
    return &made;
  }

  /// A new reference to the session kept for `key`, or null.
  SSL_SESSION* Session(Context& context, const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_);
    auto known = context.Sessions.find(key);
    if (known == context.Sessions.end()) return nullptr;
    SSL_SESSION_up_ref(known->second);
    return known->second;
  }

  /// Keeps `session` (taking over its reference) for `key`, in place of any
  /// earlier one: the newest is the one most likely still accepted.
  void Keep(Context& context, const std::string& key, SSL_SESSION* session) {
    std::lock_guard<std::mutex> lock(lock_);
    SSL_SESSION*& slot = context.Sessions[key];
    if (slot) SSL_SESSION_free(slot);
    slot = session;
  }

  BIO_METHOD* ChannelMethod() const { return channelMethod_; }

 private:
  Contexts() {
    OPENSSL_init_ssl(0, nullptr);
    channelMethod_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestro socket");
    BIO_meth_set_write(channelMethod_, ChannelWrite);
    BIO_meth_set_read(channelMethod_, ChannelRead);
    BIO_meth_set_ctrl(channelMethod_, ChannelControl);
    BIO_meth_set_create(channelMethod_, ChannelCreate);
  }
  ~Contexts() {
    for (auto& [options, context] : contexts_) {
      for (auto& [key, session] : context.Sessions) SSL_SESSION_free(session);
      SSL_CTX_free(context.Ctx);
    }
    BIO_meth_free(channelMethod_);
  }

  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

  std::mutex lock_;
  std::map<std::pair<bool, std::string>, Context> contexts_;
  BIO_METHOD* channelMethod_ = nullptr;
};

// One connection's state; the SSL object's app data points here.
struct Connection {
  Channel Io;
  SSL* Ssl = nullptr;
  Contexts::Context* Context = nullptr;
  std::string SessionKey;
  bool Tried = false;        // Handshake was called
  bool Established = false;  // and succeeded
  bool Broken = false;       // a fatal TLS error: no more reads or writes

  ~Connection() {
    if (Ssl) SSL_free(Ssl);  // frees the BIO too
  }
};

int Contexts::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* connection = static_cast<Connection*>(SSL_get_app_data(ssl));
  if (!connection || !connection->Context) return 0;
  Instance().Keep(*connection->Context, connection->SessionKey, session);
  return 1;  // the reference is ours now
}

}  // namespace

struct TTlsStream::Engine : Connection {};

TTlsStream::TTlsStream(TSocket& socket) : socket_(socket), engine_(std::make_unique<Engine>()) {
  engine_->Io.Socket = &socket;
}

TTlsStream::~TTlsStream() {
  if (engine_->Established && !engine_->Broken) {
    // The closing alert also tells the library that the session ended in
    // order; one freed without it is never offered for resumption again.
    engine_->Io = {&socket_, false, false};
    ERR_clear_error();
    SSL_shutdown(engine_->Ssl);
    ERR_clear_error();
  }
}

bool TTlsStream::Handshake(const std::string& host, int port, const TlsOptions& options) {
  Engine& engine = *engine_;
  if (!MayStart(engine.Tried, host)) return false;
  Contexts& contexts = Contexts::Instance();
  std::string error;
  engine.Context = contexts.For(options, error);
  if (!engine.Context) return Fail(error);

  ERR_clear_error();
  engine.Ssl = SSL_new(engine.Context->Ctx);
  BIO* bio = engine.Ssl ? BIO_new(contexts.ChannelMethod()) : nullptr;
  if (!bio) return Fail("cannot start TLS: " + LibraryReason());
  BIO_set_data(bio, &engine.Io);
  SSL_set_bio(engine.Ssl, bio, bio);
  SSL_set_app_data(engine.Ssl, static_cast<Connection*>(&engine));

  const bool address = IsIpAddress(host);
  if (options.Verify) {
    X509_VERIFY_PARAM* check = SSL_get0_param(engine.Ssl);
    // The name must stand in the certificate's subjectAltName: the old fallback
    // to the subject's common name is retired (RFC 9525), and a certificate
    // that carries the host there alone is refused as a mismatch.
    X509_VERIFY_PARAM_set_hostflags(
        check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int set = address ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(check, host.data(), host.size());
    if (set != 1) return Fail("TLS handshake failed: cannot check the name " + host);
  }
  // Servers pick their certificate by the name; an address is never sent.
  if (!address && SSL_set_tlsext_host_name(engine.Ssl, host.c_str()) != 1) {
    ERR_clear_error();
  }
  engine.SessionKey = host + ":" + std::to_string(port & 0xFFFF);
  if (SSL_SESSION* earlier = contexts.Session(*engine.Context, engine.SessionKey)) {
    SSL_set_session(engine.Ssl, earlier);
    SSL_SESSION_free(earlier);
  }

  // Every wait is bounded by the socket time-out; the deadline bounds the whole
  // handshake, so that a server trickling its bytes cannot stretch it.
  engine.Io = {&socket_, false, false};
  socket_.SetDeadline(SocketTimeout());
  ERR_clear_error();
  const int result = SSL_connect(engine.Ssl);
  socket_.SetDeadline(0);
  if (result == 1) {
    ERR_clear_error();
    engine.Established = true;
    Status = 0;
    return true;
  }
  const long verified = SSL_get_verify_result(engine.Ssl);
  if (options.Verify && verified != X509_V_OK) {
    ERR_clear_error();
    return Fail(std::string("certificate refused: ") + X509_verify_cert_error_string(verified));
  }
  if (engine.Io.Failed) {
    ERR_clear_error();
    Status = socket_.Status;
    if (Status == winsock::kWsaETimedOut) return Fail("TLS handshake failed: time-out");
    return Fail("TLS handshake failed: connection error " + std::to_string(Status));
  }
  if (engine.Io.Eof) {
    ERR_clear_error();
    return Fail("TLS handshake failed: the server closed the connection");
  }
  return Fail("TLS handshake failed: " + LibraryReason());
}

int32_t TTlsStream::Read(void* buffer, int32_t count) {
  Engine& engine = *engine_;
  if (!engine.Established) return 0;
  if (engine.Broken) return 0;
  if (count <= 0) {
    Status = 0;
    return 0;
  }
  engine.Io = {&socket_, false, false};
  ERR_clear_error();
  const int n = SSL_read(engine.Ssl, buffer, count);
  if (n > 0) {
    Status = 0;
    Position = platform::WrapAdd(Position, n);
    return n;
  }
  const int error = SSL_get_error(engine.Ssl, n);
  if (error == SSL_ERROR_ZERO_RETURN || (engine.Io.Eof && !engine.Io.Failed)) {
    ERR_clear_error();
    Status = 0;
    return 0;
  }
  if (engine.Io.Failed) {
    ERR_clear_error();
    Status = socket_.Status != 0 ? socket_.Status : winsock::kWsaENotConn;
    return 0;
  }
  // A fault of TLS itself (a forged record, an alert): the session is over.
  engine.Broken = error == SSL_ERROR_SSL;
  Error = "TLS failure: " + LibraryReason();
  Status = winsock::kWsaEConnAborted;
  socket_.Status = Status;
  return 0;
}

int32_t TTlsStream::Write(const void* buffer, int32_t count) {
  Engine& engine = *engine_;
  if (!engine.Established) return 0;
  if (engine.Broken) return -1;
  if (count <= 0) {
    Status = 0;
    return 0;
  }
  engine.Io = {&socket_, false, false};
  ERR_clear_error();
  // Without partial writes, SSL_write returns only when all of it has gone.
  const int n = SSL_write(engine.Ssl, buffer, count);
  if (n == count) {
    Status = 0;
    return n;
  }
  const int error = SSL_get_error(engine.Ssl, n);
  if (engine.Io.Failed) {
    ERR_clear_error();
    Status = socket_.Status != 0 ? socket_.Status : winsock::kWsaENotConn;
    return -1;
  }
  engine.Broken = error == SSL_ERROR_SSL;
  Error = "TLS failure: " + LibraryReason();
  Status = winsock::kWsaEConnAborted;
  socket_.Status = Status;
  return -1;
}

bool TTlsStream::Resumed() const {
  return engine_->Established && SSL_session_reused(engine_->Ssl) == 1;
}

std::string TTlsStream::Protocol() const {
  return engine_->Established ? SSL_get_version(engine_->Ssl) : "";
}
