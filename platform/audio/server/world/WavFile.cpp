/*
 * Turns WAV files into float samples and float samples into 16-bit WAV files. Reading loads the
 * whole file into memory, walks its chunks for the format and the sample bytes, then converts
 * sample by sample. Writing needs a successful open, which lays down a 44-byte header with zero
 * audio; each append then puts its data behind what is already there and patches the two size
 * fields. The descriptor, the count of audio bytes and the first error are the state these steps
 * share, and a set error stops later appends.
 */
#include "WavFile.h"

#include "../../wire/SampleConversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace audioserver {

// The top byte is widened to unsigned first, since shifting a value of 128 or more by 24 would not
// fit a signed int.
static uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
static uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The result is touched only after every check has passed, so a refused file leaves the caller's
// WavData as it was.
std::string readWav(const std::string& path, WavData& out) {
  // Non-blocking open: a fifo named here must not hold the caller up.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return path + " is not a regular file";
  }
  // Checked before the buffer is allocated, so the file's size cannot ask for more memory than the
  // limit.
  if (static_cast<uint64_t>(st.st_size) > kMaxWavBytes) {
    close(fd);
    return path + " is larger than " + std::to_string(kMaxWavBytes / (1024 * 1024)) + " MiB";
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // The file may have shrunk since fstat, or a read may have failed; only the bytes that arrived
  // are parsed.
  bytes.resize(got);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return path + " is not a RIFF/WAVE file";
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    uint32_t size = le32(&bytes[pos + 4]);
    const uint8_t* body = &bytes[pos + 8];
    size_t avail = bytes.size() - pos - 8;
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && size >= 16 && avail >= 16) {
      format = le16(body);
      channels = le16(body + 2);
      rate = le32(body + 4);
      bits = le16(body + 14);
      // 0xFFFE marks the extensible format, whose real format code is the first two bytes of the
      // subformat at offset 24.
      if (format == 0xFFFE && size >= 26 && avail >= 26) format = le16(body + 24);
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      data = body;
      // A chunk may claim more than the file holds, as in a truncated recording; what is there is
      // used.
      dataSize = std::min<size_t>(size, avail);
    }
    pos += 8 + size + (size & 1);
  }
  if (!data || channels == 0 || rate == 0) return path + ": missing fmt or data chunk";
  if (channels > kMaxWavChannels) return path + ": more than " + std::to_string(kMaxWavChannels) + " channels";
  bool isFloat = format == 3 && bits == 32;
  if (!(format == 1 && (bits == 16 || bits == 24 || bits == 32)) && !isFloat)
    return path + ": unsupported sample format (16/24/32-bit integer or 32-bit float PCM only)";
  size_t bytesPerSample = bits / 8;
  size_t count = dataSize / bytesPerSample;
  // Drops an incomplete last frame: 7 stereo samples become 6.
  count -= count % channels;
  out.sampleRate = rate;
  out.channels = channels;
  out.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = data + i * bytesPerSample;
    float v;
    // Copied rather than read through a pointer, as the chunk's position need not be aligned for a
    // float. The 24-bit case below builds the value in the upper three bytes so that its sign
    // lands in bit 31, then divides by 256: bytes 00 00 80 give -8388608, which scales to -1.0.
    if (isFloat) std::memcpy(&v, p, 4);
    else if (bits == 16) v = audiowire::s16ToFloat(static_cast<int16_t>(le16(p)));
    else if (bits == 24) v = static_cast<float>(static_cast<int32_t>((p[0] << 8) | (p[1] << 16) | (static_cast<uint32_t>(p[2]) << 24)) / 256) / 8388608.0f;
    else v = static_cast<float>(static_cast<int32_t>(le32(p)) / 2147483648.0);
    out.samples[i] = v;
  }
  return {};
}

WavWriter::~WavWriter() { close(); }

static void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
static void putLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool WavWriter::open(const std::string& path, uint32_t sampleRate, uint16_t channels) {
  close();
  error_.clear();
  // Callers hold the server's state lock: the open must not wait. A fifo
  // without a reader would block a plain open (and one with a reader would
  // take the audio), so it opens without waiting, is cut only once it is
  // known to be a regular file, and anything else is refused as WAV reading
  // refuses it.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  struct stat st{};
  // ENXIO is what a fifo without a reader gives; it falls through to the "not a regular file"
  // answer below.
  if (fd_ < 0 && errno != ENXIO) {
    error_ = std::strerror(errno);
    return false;
  }
  if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = "not a regular file";
    close();
    return false;
  }
  if (ftruncate(fd_, 0) != 0) {
    error_ = std::strerror(errno);
    close();
    return false;
  }
  uint8_t h[44] = {};
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes, so it is 36 plus the audio bytes, here none yet.
  putLE32(h + 4, 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  putLE32(h + 16, 16);
  putLE16(h + 20, 1);
  putLE16(h + 22, channels);
  putLE32(h + 24, sampleRate);
  putLE32(h + 28, sampleRate * channels * 2u);
  putLE16(h + 32, static_cast<uint16_t>(channels * 2));
  putLE16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  putLE32(h + 40, 0);
  channels_ = channels;
  dataBytes_ = 0;
  size_t written = 0;
  if (!writeAt(h, sizeof h, 0, &written)) {
    close();
    return false;
  }
  return true;
}

// Writes what it can; false (error_ set) when not all of it was written.
bool WavWriter::writeAt(const void* data, size_t size, uint64_t offset, size_t* written) {
  *written = 0;
  // pwrite takes its own offset, so patching the header never moves the place where audio goes. A
  // short write continues with the rest.
  while (*written < size) {
    ssize_t n = pwrite(fd_, static_cast<const char*>(data) + *written, size - *written,
                       static_cast<off_t>(offset + *written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Keeps an earlier error, which is the one that explains the failure.
      if (error_.empty()) error_ = n < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    *written += static_cast<size_t>(n);
  }
  return true;
}

bool WavWriter::writeSizes() {
  // Overwriting bytes already in the file needs no new blocks, so this
  // succeeds on a full disk too.
  uint8_t size[4];
  size_t written = 0;
  putLE32(size, 36 + dataBytes_);
  if (!writeAt(size, 4, 4, &written)) return false;
  putLE32(size, dataBytes_);
  return writeAt(size, 4, 40, &written);
}

bool WavWriter::append(const float* interleaved, size_t samples) {
  if (fd_ < 0 || !error_.empty()) return false;
  // Room is rounded down to whole frames: an empty stereo file has 4294967259 bytes left, of which
  // 4294967256 are usable.
  const size_t frameBytes = size_t{channels_} * 2;
  // The header counts bytes in 32 bits.
  const size_t room = (size_t{0xFFFFFFFFu} - 36 - dataBytes_) / frameBytes * frameBytes;
  size_t bytes = samples * 2;
  // The frames that still fit are written, but the set error makes this append and later ones
  // return false.
  if (bytes > room) {
    bytes = room;
    error_ = "the WAV format's 4 GiB limit is reached";
  }
  buffer_.resize(bytes / 2);
  for (size_t i = 0; i < buffer_.size(); ++i) buffer_[i] = audiowire::floatToS16(interleaved[i]);
  size_t written = 0;
  const bool whole = writeAt(buffer_.data(), bytes, 44 + uint64_t{dataBytes_}, &written);
  // After a short write of 10 bytes in stereo, 8 are kept and the file is cut behind them.
  const size_t kept = written / frameBytes * frameBytes;
  // A part of a frame would leave the data out of step with the header.
  if (kept != written && ftruncate(fd_, static_cast<off_t>(44 + uint64_t{dataBytes_} + kept)) != 0 && error_.empty())
    error_ = std::strerror(errno);
  dataBytes_ += static_cast<uint32_t>(kept);
  // Done even after a failed write, so that the header covers the frames that were kept.
  const bool sized = writeSizes();
  return whole && sized && error_.empty();
}

// Nothing needs finishing here, as the sizes are already current. The error stays readable until
// the next open, and a second call does nothing.
void WavWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace audioserver
