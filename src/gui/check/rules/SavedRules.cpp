/*
 * Turns a saved-message index into rows flagged by the state of each line's file, and builds the
 * texts used to save an attachment and to start a reply. LoadSavedRows puts PlainIndexName in
 * front of the store, so a refused name is flagged without a path being asked for or the disk
 * being read. BuildReply takes its subject from ReplySubject and splits the body into lines.
 */
#include "check/rules/SavedRules.h"

#include <filesystem>

#include "core/util/text.h"

namespace zp::gui {

std::vector<TSavedRow> LoadSavedRows(const TMessageStore& store, const std::string& account) {
    std::vector<TSavedRow> rows;
    for (TSavedMessage& m : store.LoadIndex(account)) {
        TSavedRow r;
        std::error_code ec;
        if (!PlainIndexName(m.FileName)) {
            r.Missing = r.Foreign = true;
        } else try {
            // With ec a failed check yields false instead of throwing, so a file that cannot be
            // examined counts as missing too.
            r.Missing = !std::filesystem::is_regular_file(store.MessageFile(account, m.FileName), ec);
        } catch (const std::exception&) {
            r.Missing = true;  // a name the store refuses names no file of ours
        }
        // The move may empty m, so it comes after the checks that read m.FileName.
        r.Line = std::move(m);
        rows.push_back(std::move(r));
    }
    return rows;
}

bool PlainIndexName(const std::string& name) {
    // The length 3 keeps the NUL among the refused characters; without it the literal would end
    // after the backslash.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string AttachmentSaveName(const std::string& fileName) {
    // "dir\a.txt" gives "a.txt"; "dir/" leaves an empty name and so becomes "attachment".
    const std::size_t cut = fileName.find_last_of("/\\");
    std::string name = cut == std::string::npos ? fileName : fileName.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return "attachment";
    return name;
}

std::string ReplySubject(const std::string& subject) {
    // A subject that already starts with a reply prefix ("RE:", "Re:", " re :") gets no second.
    std::size_t i = 0;
    while (i < subject.size() && (subject[i] == ' ' || subject[i] == '\t')) ++i;
    if (i + 1 < subject.size() && (subject[i] == 'R' || subject[i] == 'r') &&
        (subject[i + 1] == 'E' || subject[i + 1] == 'e')) {
        // "Re : hi" has its colon at j = 3 and becomes "RE: hi". One prefix is replaced, so "Re:
        // Re: hi" becomes "RE: Re: hi".
        std::size_t j = i + 2;
        while (j < subject.size() && subject[j] == ' ') ++j;
        if (j < subject.size() && subject[j] == ':') {
            ++j;
            while (j < subject.size() && (subject[j] == ' ' || subject[j] == '\t')) ++j;
            return "RE: " + subject.substr(j);
        }
    }
    return "RE: " + subject;
}

TReplyText BuildReply(const TReplyRequest& r) {
    TReplyText t;
    t.ToEntry = r.SenderName + "|" + r.SenderAddress;
    t.Subject = ReplySubject(r.Subject);
    const std::string who = r.SenderName.empty() ? r.SenderAddress : r.SenderName;
    t.Body.push_back("On " + r.Date + ", " + who + " wrote:");
    t.Body.push_back(" ");
    std::size_t start = 0;
    // The <= lets an empty last line through: "a\n" gives "a" and "", and an empty body gives one
    // empty line.
    while (start <= r.Body.size()) {
        std::size_t end = r.Body.find('\n', start);
        if (end == std::string::npos) end = r.Body.size();
        std::string line = r.Body.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        t.Body.push_back(std::move(line));
        start = end + 1;
    }
    return t;
}

}  // namespace zp::gui
