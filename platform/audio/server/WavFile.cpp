/*
 * Loads WAV files into interleaved float samples and writes 16-bit PCM ones. Reading takes the
 * whole file into memory, walks its chunks for the format and the data, and converts only after
 * both are known. Writing starts from a 44-byte header with an empty data chunk, whose two size
 * fields are then patched after each block.
 */
#include "WavFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace audioserver {

// The top byte is widened to unsigned first, since shifting a promoted int by 24 could reach its
// sign bit.
static uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
static uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::string readWav(const std::string& path, WavData& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "cannot open " + path + ": " + std::strerror(errno);
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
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
      // 0xFFFE marks the extensible format, where the real format code is the first two bytes of
      // the subformat field, 24 bytes into the chunk.
      if (format == 0xFFFE && size >= 26 && avail >= 26) format = le16(body + 24);
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      data = body;
      // A data chunk that claims more than the file holds is cut to the bytes present.
      dataSize = std::min<size_t>(size, avail);
    }
    pos += 8 + size + (size & 1);
  }
  // Zero channels or rate means either that no usable fmt chunk was found or that it held zeros;
  // both are refused here, before the modulo by channels below.
  if (!data || channels == 0 || rate == 0) return path + ": missing fmt or data chunk";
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
  // Integers are scaled by their negative full scale. A 24-bit sample is first placed in the top
  // three bytes so its sign lands in bit 31, then divided by 256: bytes 00 00 80 give -8388608,
  // hence -1.0.
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = data + i * bytesPerSample;
    float v;
    if (isFloat) std::memcpy(&v, p, 4);
    else if (bits == 16) v = static_cast<int16_t>(le16(p)) / 32768.0f;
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
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  uint8_t h[44] = {};
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36 while there is no data.
  putLE32(h + 4, 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  putLE32(h + 16, 16);
  putLE16(h + 20, 1);
  putLE16(h + 22, channels);
  putLE32(h + 24, sampleRate);
  // Bytes per second, at two bytes a sample: 48000 Hz stereo gives 192000, with 4 bytes per frame
  // in the next field.
  putLE32(h + 28, sampleRate * channels * 2u);
  putLE16(h + 32, static_cast<uint16_t>(channels * 2));
  putLE16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  putLE32(h + 40, 0);
  dataBytes_ = 0;
  bool ok = std::fwrite(h, 1, sizeof h, file_) == sizeof h;
  std::fflush(file_);
  return ok;
}

bool WavWriter::append(const float* interleaved, size_t samples) {
  if (!file_) return false;
  buffer_.resize(samples);
  for (size_t i = 0; i < samples; ++i) buffer_[i] = floatToS16(interleaved[i]);
  // The previous append left the position inside the header, so writing without this seek would
  // overwrite it.
  std::fseek(file_, 0, SEEK_END);
  bool ok = std::fwrite(buffer_.data(), 2, samples, file_) == samples;
  dataBytes_ += static_cast<uint32_t>(samples * 2);
  uint8_t size[4];
  // After a first block of 960 samples, dataBytes_ is 1920: offset 4 receives 1956 and offset 40
  // receives 1920.
  putLE32(size, 36 + dataBytes_);
  std::fseek(file_, 4, SEEK_SET);
  std::fwrite(size, 1, 4, file_);
  putLE32(size, dataBytes_);
  std::fseek(file_, 40, SEEK_SET);
  std::fwrite(size, 1, 4, file_);
  std::fflush(file_);
  return ok;
}

// Needs no header update, as append() has already written the sizes. Clearing file_ makes a
// repeated close harmless and later appends return false.
void WavWriter::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace audioserver
