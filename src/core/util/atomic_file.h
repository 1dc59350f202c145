// Writing data files so that a crash or a full disk never leaves a half-written file:
// the bytes go to a temporary file beside the target, are flushed to disk, and the
// temporary file is then renamed over the target (rename(2) is atomic on one file system).
//
// Also the text-line convention of the data files: lines end in CR LF when written;
// reading accepts CR LF and a lone LF.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace zp {

// Raised when a data file cannot be read or written; the message names the file.
class EFileError : public Exception {
  public:
    using Exception::Exception;
};

// Replaces `path` with `bytes` atomically. Throws zp::EFileError on failure; the old
// file (if any) is then left untouched and no temporary file remains.
void AtomicWriteFile(const std::filesystem::path& path, std::string_view bytes);

// Joins `lines` with a CR LF after each line (the data-file convention).
std::string JoinTextLines(const std::vector<std::string>& lines);
// Splits text at CR LF or LF; a last line without a line end counts, an empty text has no lines.
std::vector<std::string> SplitTextLines(std::string_view text);

// Writes the lines atomically, each followed by CR LF.
void WriteTextLines(const std::filesystem::path& path, const std::vector<std::string>& lines);
// Reads the lines of a text file. Throws zp::EFileError when it cannot be opened.
std::vector<std::string> ReadTextLines(const std::filesystem::path& path);
// Reads a whole file. Throws zp::EFileError when it cannot be opened.
std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace zp
