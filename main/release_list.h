// The release list: comma-separated rows of (tag, commit hash), read one
// record at a time from an open file. CsvReader does the record syntax;
// ReleaseList turns records into commit hashes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace prebake {

// Reads RFC 4180 style records: fields separated by commas, records ended by
// a line feed (a carriage return before it is dropped, in quotes too), fields
// optionally quoted with "" for a quote. Empty lines are skipped; every record
// must have as many fields as the first. Never reads ahead more than one
// buffer of input.
class CsvReader {
 public:
  enum class Result { kRecord, kEnd, kError };

  // Does not take ownership of fd.
  explicit CsvReader(int fd) : fd_(fd) {}

  // Fills fields with the next record. On kError, error holds a description
  // that names the line (and the column for quoting errors).
  Result read(std::vector<std::string>& fields, std::string& error);

 private:
  enum class Line { kLine, kEnd, kError };
  Line nextLine(std::string& line, std::string& error);
  Result parseRecord(std::string line, std::vector<std::string>& fields,
                     std::string& error);

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  long lineNum_ = 0;
  long wantFields_ = -1;
};

// Removes Unicode white space at both ends of UTF-8 text. Bytes that are not
// valid UTF-8 are kept as they are.
std::string trimSpace(std::string_view text);

class ReleaseList {
 public:
  struct Pull {
    enum Kind { kHash, kEnd, kFailure } kind;
    std::string hash;  // kHash: the row's trimmed commit hash.
    std::string line;  // kFailure: the line to print before ending the run.
  };

  explicit ReleaseList(int fd) : csv_(fd) {}
  Pull next();

 private:
  CsvReader csv_;
};

}  // namespace prebake
