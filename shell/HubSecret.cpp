/*
 * Creates, checks and loads the hub's hexadecimal secret. readHubSecret opens the file, checks the
 * opened descriptor, reads it into a fixed buffer and returns the text if isWellFormedHubSecret
 * accepts it.
 */
#include "HubSecret.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "FileHandle.h"

std::optional<std::string> makeHubSecret() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so the loop continues from
  // what is already filled.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string secret;
  for (unsigned char byte : bytes) {
    secret += kDigits[byte >> 4];
    secret += kDigits[byte & 0xf];
  }
  return secret;
}

bool isWellFormedHubSecret(std::string_view text) {
  if (text.size() < 32 || text.size() > 128) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> readHubSecret(const std::filesystem::path& dataDir) {
  const std::filesystem::path file = dataDir / kHubSecretFileName;
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then rejects. Using
  // fstat on the descriptor ties the checks to the very file that is read.
  FileHandle handle(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!handle) return std::nullopt;
  struct stat status {};
  if (::fstat(handle.fd(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) != 0) {
    return std::nullopt;
  }
  char buffer[160];
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = ::read(handle.fd(), buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    // Stopping at a full buffer also avoids a zero-length read, whose result of 0 would look like
    // the end of the file.
    if (length == sizeof buffer) return std::nullopt;  // far longer than any secret
  }
  std::string_view text(buffer, length);
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!isWellFormedHubSecret(text)) return std::nullopt;
  return std::string(text);
}
