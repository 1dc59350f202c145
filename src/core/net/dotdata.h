// TDotDataReader: collects dot-terminated data (a message after DATA or RETR) as it arrives.
//
// The data ends with CR LF "." CR LF (RFC 5321 section 4.5.2, RFC 1939 section 3); data with no
// lines at all is the terminating line alone. The reader appends what it is fed to a string up to
// and including the terminating line and leaves the bytes after it in the input. It can keep only
// the first `keep` bytes (the rest is read up to the terminating line and dropped, so a session
// stays in step), and it stops at `limit` bytes in all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zp {

class TDotDataReader {
  public:
    static constexpr std::size_t kKeepAll = static_cast<std::size_t>(-1);

    enum class TStep {
        More,      // the terminating line has not come yet
        Done,      // it has: the data (or its kept part) is complete
        TooLarge,  // more than `limit` bytes: the data holds the first `limit` (or `keep`) bytes
    };

    // Appends to `data` (whatever it holds already stays in front).
    TDotDataReader(std::string& data, std::size_t limit, std::size_t keep = kKeepAll);

    // Takes the bytes of `in` that belong to the data; bytes after the terminating line stay.
    TStep Take(std::string& in);
    // True once bytes were dropped past `keep`.
    bool Cut() const { return cut_; }
    // The bytes seen so far: the data's whole size while nothing is dropped, else what was kept
    // plus what was dropped.
    std::size_t Count() const { return cut_ ? keep_ + dropped_ : data_.size(); }
    // The bytes the last Take appended (the terminating line included), when nothing is dropped.
    std::string_view Piece() const;

  private:
    std::string& data_;
    const std::size_t start_;
    const std::size_t limit_;
    const std::size_t keep_;
    bool cut_ = false;
    std::size_t dropped_ = 0;  // once cut: bytes dropped so far
    std::string tail_;         // once cut: the last four bytes seen (a terminator may begin there)
    std::size_t piece_ = 0;    // where the last Take's bytes begin in data_
};

}  // namespace zp
