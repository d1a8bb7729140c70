// The trust store on Linux: a folder of PEM files named after each root's hash, and the system's
// bundle rebuilt with update-ca-certificates after a change.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/hex.h"
#include "base/run_program.h"
#include "base/sys_error.h"
#include "crypto/sha256.h"
#include "crypto/x509.h"
#include "lanca/trust.h"

namespace quarnel::lanca {

namespace fs = std::filesystem;

namespace {

base::Error readError(const std::string& what) {
  return base::Error("the machine's trust store could not be read: " + what);
}

// The certificate of a PEM (or DER) file's bytes; empty when it holds none.
Bytes certificateOf(const std::string& content) {
  // The BIO reads straight from `content` without copying it, so the string must outlive it.
  BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  // Takes the first certificate in the text and skips what stands before it.
  crypto::X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  // A DER file always fails the PEM read, and its queued errors must not leak into later messages.
  ERR_clear_error();
  // Going back to DER lets callers compare certificates byte for byte, however the PEM text was
  // laid out.
  if (cert != nullptr) return crypto::CertificateDer(cert.get());
  const Bytes raw(content.begin(), content.end());
  auto parsed = crypto::ParseCertificate(raw);
  return parsed.Ok() ? raw : Bytes{};
}

// Empty when `der` is not a certificate, which `Add` takes as its failure sign.
std::string pemOf(const Bytes& der) {
  auto cert = crypto::ParseCertificate(der);
  if (!cert.Ok()) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert->get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer and has no terminator, so it is copied by length
  // before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// "quarnel-root-" and the first 8 bytes of the certificate's SHA-256 in hex.
std::string fileName(const Bytes& der) {
  // The name depends on the bytes alone, so adding a certificate again writes the same file. Eight
  // bytes give 16 hex digits, and the ".crt" ending is what `files` looks for.
  const std::array<unsigned char, crypto::kSha256Size> digest =
      crypto::Sha256(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  return "quarnel-root-" + base::HexEncode(std::span(digest).first(8)) + ".crt";
}

}  // namespace

TrustDirOptions TrustDirFromEnvironment(base::Logger log) {
  TrustDirOptions options;
  options.log = std::move(log);
  const char* folder = std::getenv(kTrustDirVar);
  // A value of only spaces and tabs counts as unset; any other is used exactly as given.
  if (folder != nullptr && std::string_view(folder).find_first_not_of(" \t") != std::string::npos) {
    options.folder = folder;
    // An empty program makes `Changed` return at once.
    options.update_program.clear();
  }
  return options;
}

// Lists the certificates with their paths, so `Remove` can delete the file behind each one.
base::Result<std::vector<TrustDir::File>> TrustDir::files() const {
  std::vector<File> out;
  std::error_code ec;
  fs::directory_iterator it(options_.folder, ec);
  // A folder not made yet is an empty store, so the first `Trust` can list it before `Add` creates
  // it.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return readError(options_.folder + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return readError(options_.folder + ": " + ec.message());
    if (it->path().extension() != ".crt" || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // One ".crt" file that cannot be opened fails the whole listing, while one that opens but
    // holds no certificate is left out.
    if (!in) return readError(it->path().string() + ": " + base::SysReason(errno));
    std::ostringstream content;
    content << in.rdbuf();
    Bytes der = certificateOf(content.str());
    if (!der.empty()) out.push_back({it->path().string(), std::move(der)});
  }
  return out;
}

base::Result<std::vector<Bytes>> TrustDir::Held() {
  QUARNEL_ASSIGN_OR_RETURN(std::vector<File> held, files());
  std::vector<Bytes> out;
  for (File& f : held) out.push_back(std::move(f.der));
  return out;
}

base::Status TrustDir::Add(const Bytes& der) {
  // Converted first, so a bad certificate fails before any folder is made.
  const std::string pem = pemOf(der);
  if (pem.empty()) return base::Error("the certificate cannot be read");
  std::error_code ec;
  fs::create_directories(options_.folder, ec);
  if (ec) return base::Error("mkdir " + options_.folder + ": " + ec.message());
  // Readable by every account, as the system's bundle is.
  return base::WriteFileAtomic((fs::path(options_.folder) / fileName(der)).string(), pem, 0644);
}

base::Status TrustDir::Remove(const Bytes& der) {
  QUARNEL_ASSIGN_OR_RETURN(std::vector<File> held, files());
  // Matches on the content, not the file name, and goes on after a hit, so copies under other
  // names go too.
  for (const File& f : held) {
    if (f.der != der) continue;
    // A file that vanished since the listing counts as removed.
    if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) {
      return base::Error("remove " + f.path + ": " + base::SysReason(errno));
    }
  }
  return base::OkStatus();
}

void TrustDir::Changed() {
  // A program that is missing or may not be executed is skipped without a log line.
  if (options_.update_program.empty() || ::access(options_.update_program.c_str(), X_OK) != 0) {
    return;
  }
  // Blocks the caller while the program runs, with `update_limit` as its limit.
  const auto ran = base::RunProgram(base::Context::Background(), options_.update_program, {},
                                    {.limit = options_.update_limit});
  // Joins two kinds of failure, a run that gave no result and a result that `Check` rejects. There
  // is no return value, so the log is the only place they show.
  const base::Status done = ran.Ok() ? ran->Check() : ran.AsStatus();
  if (!done.Ok()) {
    options_.log.Warn(
        "this PC's list of trusted certificates could not be rebuilt; programs on "
        "this PC may not trust the bridge's root until it is",
        {{"error", done.Err()}});
  }
}

}  // namespace quarnel::lanca
