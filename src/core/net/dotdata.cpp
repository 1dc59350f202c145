/*
 * Gathers network input into the caller's string until the terminating line arrives, even when
 * that line is split across calls. Until the data is cut, Take appends the whole input to data_,
 * searches there and hands the surplus back. Once data_ is cut at keep_, later calls search only
 * tail_ joined to the new input and store nothing more.
 */
#include "net/dotdata.h"

#include <algorithm>

namespace zp {

TDotDataReader::TDotDataReader(std::string& data, std::size_t limit, std::size_t keep)
    : data_(data), start_(data.size()), limit_(limit), keep_(keep), piece_(data.size()) {}

std::string_view TDotDataReader::Piece() const {
    if (cut_ || piece_ >= data_.size()) return {};
    return std::string_view(data_).substr(piece_);
}

TDotDataReader::TStep TDotDataReader::Take(std::string& in) {
    piece_ = data_.size();
    if (in.empty()) return TStep::More;
    if (cut_) {
        // The terminator has five bytes, so up to four may have come earlier. With tail_ holding
        // CR LF "." CR and input beginning with LF, p is 0 and 0 + 5 - 4 erases one byte.
        const std::string window = tail_ + in;
        const std::size_t p = window.find("\r\n.\r\n");
        if (p != std::string::npos) {
            in.erase(0, p + 5 - tail_.size());  // bytes after the terminator stay
            return TStep::Done;
        }
        dropped_ += in.size();
        in.clear();
        tail_ = window.substr(window.size() >= 4 ? window.size() - 4 : 0);
        return keep_ + dropped_ > limit_ ? TStep::TooLarge : TStep::More;
    }

    const std::size_t before = data_.size();
    data_ += in;
    in.clear();
    std::size_t end = std::string::npos;
    if (data_.size() - start_ >= 3 && data_.compare(start_, 3, ".\r\n") == 0) {
        end = start_ + 3;
    } else {
        // One find per block (memchr-driven), not a compare per byte.
        const std::size_t p = std::string_view(data_).find("\r\n.\r\n", before >= 4 ? before - 4 : 0);
        if (p != std::string_view::npos) end = p + 5;
    }
    bool done = false;
    if (end != std::string::npos) {
        // Copies everything from end onwards back into the input; the resize below would lose it.
        in.assign(data_, end);
        data_.resize(end);
        done = true;
    }
    const std::size_t size = data_.size() - start_;
    if (keep_ != kKeepAll && size > keep_) {
        cut_ = true;
        if (!done) {
            tail_ = data_.substr(std::max(start_, data_.size() - std::min<std::size_t>(4, data_.size())));
            dropped_ = size - keep_;
        }
        data_.resize(start_ + keep_);
        if (done) return TStep::Done;
        return keep_ + dropped_ > limit_ ? TStep::TooLarge : TStep::More;
    }
    if (size > limit_) {
        data_.resize(start_ + limit_);
        return TStep::TooLarge;
    }
    return done ? TStep::Done : TStep::More;
}

}  // namespace zp
