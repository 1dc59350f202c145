// The rules of the saved-messages windows that need no display: the rows of a folder's index
// (with the lines whose message file is missing), the name an attachment is saved under, and
// the reply the viewer starts in the composer.
#pragma once

#include <string>
#include <vector>

#include "core/store/msgstore.h"

namespace zp::gui {

struct TSavedRow {
    TSavedMessage Line;
    bool Missing = false;  // the index names a file that is not there
    bool Foreign = false;  // the name would lead out of the folder ("/", ".."): never touched
};

// A file name of an index line that stays inside its folder.
bool PlainIndexName(const std::string& name);

// The rows of `account`'s index, in index order, each checked for its file.
std::vector<TSavedRow> LoadSavedRows(const TMessageStore& store, const std::string& account);

// The name proposed when an attachment is saved or opened: the final component of its file
// name ("/" and "\" both end a component); "attachment" when nothing usable is left.
std::string AttachmentSaveName(const std::string& fileName);

// What the viewer hands to the composer for "Zelva Reply".
struct TReplyRequest {
    std::string SenderName, SenderAddress, Body, Date, Subject;
};

// "RE: " + the subject; a subject that already begins with "RE:" (any case) gets no second one.
std::string ReplySubject(const std::string& subject);

// The composer's side of a reply: the To entry "Name|Address", the subject (ReplySubject),
// and the body: "On <date>, <name or address> wrote:", a line holding one space, then the
// viewer's text unchanged.
struct TReplyText {
    std::string ToEntry;
    std::string Subject;
    std::vector<std::string> Body;
};
TReplyText BuildReply(const TReplyRequest& r);

}  // namespace zp::gui
