// Test helpers: tar archives (ustar, GNU long names, pax records) and gzip
// streams built byte by byte, so that tests control every field, including
// the broken ones.
#pragma once

#include <stdint.h>

#include <cstring>
#include <string>
#include <vector>

namespace prebake::testing {

// Builds a tar archive member by member.
class TarBuilder {
 public:
  // A member with the given type flag and stored mode; data is written after
  // the header.
  TarBuilder& add(char type, const std::string& name,
                  const std::string& data = "", const std::string& link = "",
                  uint32_t mode = 0644) {
    header(type, name, data.size(), link, "ustar", "00", mode);
    body(data);
    return *this;
  }
  TarBuilder& file(const std::string& name, const std::string& data) {
    return add('0', name, data);
  }
  TarBuilder& dir(const std::string& name) { return add('5', name); }

  // A GNU long-name record, then the member under a cut-down name.
  TarBuilder& gnuLong(char type, const std::string& name,
                      const std::string& data, uint32_t mode = 0644) {
    header('L', "././@LongLink", name.size() + 1, "", "ustar ", " ");
    body(name + '\0');
    header(type, name.substr(0, 99), data.size(), "", "ustar ", " ", mode);
    body(data);
    return *this;
  }

  // A pax extended header naming the member, then the member itself.
  TarBuilder& paxLong(char type, const std::string& name,
                      const std::string& data, uint32_t mode = 0644) {
    const std::string records = paxRecord("path", name);
    header('x', "PaxHeaders/x", records.size(), "", "ustar", "00");
    body(records);
    header(type, name.substr(0, 99), data.size(), "", "ustar", "00", mode);
    body(data);
    return *this;
  }

  // A pax global header carrying one record.
  TarBuilder& paxGlobal(const std::string& key, const std::string& value) {
    const std::string records = paxRecord(key, value);
    header('g', "pax_global_header", records.size(), "", "ustar", "00");
    body(records);
    return *this;
  }

  // The archive with its end marker, padded to a 10240-byte record.
  std::string finish() const {
    std::string out = bytes_ + std::string(1024, '\0');
    out.resize((out.size() + 10239) / 10240 * 10240, '\0');
    return out;
  }

 private:
  static std::string paxRecord(const std::string& key,
                               const std::string& value) {
    const std::string tail = " " + key + "=" + value + "\n";
    size_t len = tail.size() + 1;
    while (std::to_string(len).size() + tail.size() != len) ++len;
    return std::to_string(len) + tail;
  }

  static void octal(char* field, size_t width, uint64_t value) {
    std::string digits(width - 1, '0');
    for (size_t i = width - 1; i-- > 0 && value > 0; value /= 8) {
      digits[i] = static_cast<char>('0' + value % 8);
    }
    std::memcpy(field, digits.data(), width - 1);
  }

  void header(char type, const std::string& name, uint64_t size,
              const std::string& link, const char* magic, const char* version,
              uint32_t mode = 0644) {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    octal(h + 100, 8, mode);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, size);
    octal(h + 136, 12, 0);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(h + 257, magic, std::strlen(magic));
    std::memcpy(h + 263, version, std::strlen(version));
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    octal(h + 148, 7, sum);
    bytes_.append(h, sizeof h);
  }

  void body(const std::string& data) {
    bytes_ += data;
    bytes_.resize((bytes_.size() + 511) / 512 * 512, '\0');
  }

  std::string bytes_;
};

inline uint32_t crc32(const std::string& data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// One gzip member holding data in stored deflate blocks.
inline std::string gzipMember(const std::string& data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  size_t pos = 0;
  do {
    const size_t n = std::min<size_t>(data.size() - pos, 65535);
    const bool last = pos + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xff);
    out += static_cast<char>((~n >> 8) & 0xff);
    out.append(data, pos, n);
    pos += n;
  } while (pos < data.size());
  putLE32(out, crc32(data));
  putLE32(out, static_cast<uint32_t>(data.size()));
  return out;
}

// data split into `parts` gzip members, one after another.
inline std::string gzipMembers(const std::string& data, size_t parts) {
  std::string out;
  const size_t step = (data.size() + parts - 1) / parts;
  for (size_t pos = 0; pos < data.size(); pos += step) {
    out += gzipMember(data.substr(pos, step));
  }
  return out;
}

}  // namespace prebake::testing
