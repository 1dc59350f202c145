// The saved-message store: file names, the index and deleting.
#include "store/msgstore.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "tempdir.h"
#include "util/delimited_line.h"
#include "util/atomic_file.h"
#include "util/errors.h"

namespace zp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Lines = std::vector<std::string>;

TmsRemoteInfoItem Item(std::string uidl, Lines headers, int size = 1234) {
    TmsRemoteInfoItem item;
    item.UIDL = std::move(uidl);
    item.Headers = std::move(headers);
    item.Size = size;
    return item;
}

// 3 February 2001, 12:00:00.000 UTC.
system_clock::time_point Noon() {
    return sys_days(2001y / February / 3) + 12h;
}

struct UtcZone {
    UtcZone() {
        const char* tz = std::getenv("TZ");
        if (tz) old = tz, had = true;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcZone() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string old;
    bool had = false;
};

TEST(StoreNaming, Table) {
    UtcZone utc;
    const struct {
        const char* what;
        std::string uidl;
        Lines headers;
        const char* name;
    } cases[] = {
        {"UIDL cleaned", "12.ab-x", {}, "12_ab_x"},
        {"UIDL of symbols only", "+-+", {}, "___"},
        {"UIDL with spaces and digits kept", "A b 9", {}, "A b 9"},
        {"UIDL wins over Message-ID", "u1", {"Message-ID: <m@h>"}, "u1"},
        {"no UIDL: Message-ID cleaned", "", {"Message-ID: <abc.1@host.test>"}, "_abc_1_host_test_"},
        {"neither: day number and milliseconds", "", {"Subject: s"}, "730519-43200000"},
        {"non-ASCII UIDL bytes", "\xc3\xb1", {}, "__"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StoredFileName(Item(c.uidl, c.headers), Noon()), c.name) << c.what;
    }
    EXPECT_EQ(StoredFileName(Item("", {}), sys_days(1970y / January / 1) + 1s + 5ms),
              "719163-1005");
    EXPECT_EQ(StoredFileName(Item(std::string(400, 'x'), {}), Noon()).size(), 250u);
}

TEST(Store, SaveWritesFileAndIndexLine) {
    test::TempDir dir;
    TMessageStore store(dir / "Messages");
    auto item = Item(
        "12.ab-x", {"From: \"Jos\xc3\xa9 Ruiz\" <jose@a.test>",
                    "Subject: =?UTF-8?Q?A=C3=B1o_nuevo?=", "Date: Sat, 3 Feb 2001 12:00:00 +0100"});
    const std::string raw = "From: jose@a.test\r\n\r\n..dot\r\n.\r\n";
    EXPECT_EQ(store.SaveRetrievedMessage("Home Box", item, raw), "12_ab_x");
    EXPECT_EQ(test::ReadFile(dir / "Messages/Home Box/12_ab_x.eml"), raw);
    const std::string index = test::ReadFile(dir / "Messages/Home Box/MsgIdx.Idx");
    EXPECT_EQ(index,
              "A\xc3\xb1o nuevo\xb1Jos\xc3\xa9 Ruiz\xb1"
              "1234\xb1"
              "2001-02-03 12:00:00\xb1"
              "12_ab_x\r\n");
    auto loaded = store.LoadIndex("Home Box");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].Subject, "A\xc3\xb1o nuevo");  // the "ñ" holds a 0xB1 byte
    EXPECT_EQ(loaded[0].Sender, "Jos\xc3\xa9 Ruiz");
    EXPECT_EQ(loaded[0].Size, "1234");
    EXPECT_EQ(loaded[0].Date, "2001-02-03 12:00:00");
    EXPECT_EQ(loaded[0].FileName, "12_ab_x");
    EXPECT_EQ(store.ListAccounts(), Lines{"Home Box"});
    // No temporary file is left beside the data: the message, the index, the UIDL list.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir / "Messages/Home Box")) (void)e, ++files;
    EXPECT_EQ(files, 3);
}

// Two messages whose names clash, stored by two transfers (two store objects, as two runs of
// the program): a new message never replaces a stored one; the same message is stored once.
TEST(Store, NameClashesAcrossTransfersKeepBothMessages) {
    const struct {
        const char* what;
        std::string uidl1, msgid1, bytes1, uidl2, msgid2, bytes2;
        Lines names;  // the names returned, first then second
        int files;
    } cases[] = {
        {"UIDLs that clean to one name", "a.b", "", "one", "a/b", "", "two", {"a_b", "a_b_2"}, 1 + 1},
        {"same cleaned name, same bytes, other UIDL", "a.b", "", "same", "a/b", "", "same",
         {"a_b", "a_b_2"}, 2},
        {"no UIDL, one Message-ID", "", "<m@h>", "one", "", "<m@h>", "two",
         {"_m_h_", "_m_h__2"}, 2},
        {"a faulty server repeats a UIDL", "u", "", "one", "u", "", "two", {"u", "u_2"}, 2},
        {"the same message again", "u", "", "same", "u", "", "same", {"u", "u"}, 1},
        {"the same message again, no UIDL", "", "<m@h>", "same", "", "<m@h>", "same",
         {"_m_h_", "_m_h_"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        auto first = Item(c.uidl1, {"Message-ID: " + c.msgid1, "Subject: first"});
        auto second = Item(c.uidl2, {"Message-ID: " + c.msgid2, "Subject: second"});
        Lines names;
        names.push_back(TMessageStore(dir.path()).SaveRetrievedMessage("a", first, c.bytes1));
        names.push_back(TMessageStore(dir.path()).SaveRetrievedMessage("a", second, c.bytes2));
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(test::ReadFile(dir / "a" / (names[0] + ".eml")), c.bytes1);
        EXPECT_EQ(test::ReadFile(dir / "a" / (names[1] + ".eml")), c.bytes2);
        const auto index = TMessageStore(dir.path()).LoadIndex("a");
        ASSERT_EQ(index.size(), static_cast<std::size_t>(c.files));
        EXPECT_EQ(index[0].Subject, "first");
        EXPECT_EQ(index.back().FileName, names[1]);  // the index keeps the real name

        // The same two in one batch (one transfer): the same names, files and index.
        test::TempDir batchDir;
        TMessageStore batch(batchDir.path());
        Lines batchNames = {batch.SaveRetrievedMessage("a", first, c.bytes1, TStoreSync::Batch),
                            batch.SaveRetrievedMessage("a", second, c.bytes2, TStoreSync::Batch)};
        EXPECT_EQ(batchNames, c.names);
        EXPECT_TRUE(batch.HasUnflushed());
        batch.FlushSaved();
        EXPECT_FALSE(batch.HasUnflushed());
        EXPECT_EQ(test::ReadFile(batchDir / "a" / (names[1] + ".eml")), c.bytes2);
        EXPECT_EQ(TMessageStore(batchDir.path()).LoadIndex("a").size(),
                  static_cast<std::size_t>(c.files));
    }
    // A name whose file was deleted by hand but whose index line stayed is not reused.
    test::TempDir dir;
    TMessageStore store(dir.path());
    store.SaveRetrievedMessage("a", Item("x", {"Subject: old"}), "old");
    fs::remove(dir / "a/x.eml");
    EXPECT_EQ(store.SaveRetrievedMessage("a", Item("x", {"Subject: new"}), "new"), "x_2");
}

// A batch is durable at its flush and not before: a process that ends without the flush
// leaves no message file and no index line (only temporary files, removed as leftovers), so
// nothing can stand for bytes that never reached the disk. The flush names the files, indexes
// them and remembers their UIDLs.
TEST(Store, BatchIsListedOnlyOnceFlushed) {
    test::TempDir dir;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TMessageStore store(dir.path());
        store.SaveRetrievedMessage("a", Item("u1", {"Subject: one"}), "1", TStoreSync::Batch);
        store.SaveRetrievedMessage("a", Item("u2", {"Subject: two"}), "2", TStoreSync::Batch);
        ::_exit(0);  // no flush, no destructor: as a crash before the flush
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    int messages = 0, temporaries = 0;
    for (const auto& e : fs::directory_iterator(dir / "a")) {
        const std::string name = e.path().filename().string();
        if (name[0] == '.') ++temporaries;
        else if (e.path().extension() == ".eml") ++messages;
    }
    EXPECT_EQ(messages, 0);
    EXPECT_EQ(temporaries, 2);
    TMessageStore store(dir.path());
    EXPECT_TRUE(store.LoadIndex("a").empty());
    EXPECT_TRUE(store.StoredUidls("a").empty());

    EXPECT_EQ(store.SaveRetrievedMessage("a", Item("u1", {"Subject: one"}), "1", TStoreSync::Batch),
              "u1");
    EXPECT_FALSE(fs::exists(dir / "a/u1.eml"));
    const auto index = store.LoadIndex("a");  // flushes first
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].Subject, "one");
    EXPECT_EQ(test::ReadFile(dir / "a/u1.eml"), "1");
    EXPECT_TRUE(store.AlreadySavedTest("a")(Item("u1", {})));
}

// A flush whose index append worked and whose UIDL append failed is tried again: the index
// lines are written once, and the UIDL lines once when the second try works.
TEST(Store, AFlushTriedAgainWritesEachLineOnce) {
    test::TempDir dir;
    TMessageStore store(dir.path());
    store.SaveRetrievedMessage("a", Item("u1", {"Subject: one"}), "1", TStoreSync::Batch);
    store.SaveRetrievedMessage("a", Item("u2", {"Subject: two"}), "2", TStoreSync::Batch);
    // A folder where the UIDL file belongs: its append fails, the index append before it works.
    fs::create_directory(dir / "a/UidlIdx.Idx");
    EXPECT_THROW(store.FlushSaved(), std::exception);
    fs::remove(dir / "a/UidlIdx.Idx");
    store.FlushSaved();

    const std::string index = test::ReadFile(dir / "a/MsgIdx.Idx");
    Lines lines;
    for (std::size_t at = 0; at < index.size();) {
        const std::size_t end = index.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(index.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 2u) << index;
    EXPECT_EQ(SplitDelimitedLine(lines[0]).at(4), "u1");
    EXPECT_EQ(SplitDelimitedLine(lines[1]).at(4), "u2");
    const std::string uidls = test::ReadFile(dir / "a/UidlIdx.Idx");
    EXPECT_EQ(uidls, JoinDelimitedLine({"u1", "u1"}) + "\r\n" + JoinDelimitedLine({"u2", "u2"}) +
                         "\r\n");
    EXPECT_EQ(store.LoadIndex("a").size(), 2u);
}

// A message written to its folder while it arrives (many pieces, some larger than a write)
// becomes the stored file; a message not stored again, or a spool that does not hold the bytes,
// leaves no temporary file behind.
TEST(Store, ASpooledMessageBecomesTheStoredFileAndNothingIsLeftOver) {
    test::TempDir dir;
    TMessageStore store(dir.path());
    std::string bytes = "Subject: big\r\n\r\n";
    std::vector<std::size_t> pieces;
    for (std::size_t n : {std::size_t{1}, TSpoolFile::kWriteSize - 1, std::size_t{3},
                          TSpoolFile::kWriteSize * 3 + 5, std::size_t{16384}, std::size_t{7}}) {
        pieces.push_back(n);
        for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>('a' + (bytes.size() * 7) % 26);
    }
    auto spoolOf = [&](std::string_view whole) {
        auto spool = store.BeginRetrieved("a");
        std::size_t at = 0;
        for (std::size_t n : pieces) {
            std::size_t take = std::min(n, whole.size() - at);
            spool->Append(whole.substr(at, take));
            at += take;
        }
        spool->Append(whole.substr(at));
        EXPECT_EQ(spool->Size(), whole.size());
        return spool;
    };
    auto temporaries = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir / "a")) n += e.path().filename().string()[0] == '.';
        return n;
    };
    auto spool = spoolOf(bytes);
    EXPECT_EQ(temporaries(), 1);
    EXPECT_EQ(store.SaveRetrievedMessage("a", Item("u1", {"Subject: big"}), bytes,
                                         TStoreSync::Batch, spool.get()),
              "u1");
    spool.reset();  // handed on: its file is the message's now
    EXPECT_EQ(temporaries(), 1);
    store.FlushSaved();
    EXPECT_EQ(temporaries(), 0);
    EXPECT_TRUE(test::ReadFile(dir / "a/u1.eml") == bytes);
    ASSERT_EQ(store.LoadIndex("a").size(), 1u);

    // The same message again: already stored, the spool's file goes.
    spool = spoolOf(bytes);
    EXPECT_EQ(store.SaveRetrievedMessage("a", Item("u1", {"Subject: big"}), bytes,
                                         TStoreSync::Batch, spool.get()),
              "u1");
    spool.reset();
    EXPECT_EQ(temporaries(), 0);
    // A spool that missed bytes is not taken: the message is written from the bytes given.
    spool = spoolOf(bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(store.SaveRetrievedMessage("a", Item("u2", {"Subject: big"}), bytes,
                                         TStoreSync::Batch, spool.get()),
              "u2");
    spool.reset();
    store.FlushSaved();
    EXPECT_EQ(temporaries(), 0);
    EXPECT_TRUE(test::ReadFile(dir / "a/u2.eml") == bytes);
}

// The UIDLs of stored messages are remembered per account, also after the local copy is
// deleted, and recognised in the next header phase.
TEST(Store, RemembersStoredUidls) {
    test::TempDir dir;
    TMessageStore store(dir.path());
    store.SaveRetrievedMessage("a", Item("u1", {}), "1");
    store.SaveRetrievedMessage("a", Item("u\xb1" "2", {}), "2");  // not UTF-8
    store.SaveRetrievedMessage("a", Item("", {"Message-ID: <x@y>"}), "3");
    store.SaveRetrievedMessage("b", Item("u9", {}), "9");
    store.DeleteMessage("a", "u1");
    const TMessageStore later(dir.path());
    EXPECT_EQ(later.StoredUidls("a"), (std::set<std::string>{"u1", "u\xc2\xb1" "2"}));
    auto saved = later.AlreadySavedTest("a");
    EXPECT_TRUE(saved(Item("u1", {})));
    EXPECT_TRUE(saved(Item("u\xb1" "2", {})));
    EXPECT_FALSE(saved(Item("u9", {})));  // another account's
    EXPECT_FALSE(saved(Item("", {"Message-ID: <x@y>"})));  // without UIDL: never
}

// A crash can leave a message file without its index line, or a torn last line: the next use
// of the folder indexes the file (from its own header lines), so no stored message is lost
// from view, and removes temporary files left behind.
TEST(Store, RecoversFilesWithoutIndexLine) {
    test::TempDir dir;
    TMessageStore(dir.path()).SaveRetrievedMessage("a", Item("m1", {"Subject: one"}), "1");
    const std::string raw = "From: Ann <ann@a.test>\r\nSubject: lost\r\n\r\nbody\r\n.\r\n";
    ASSERT_TRUE(CreateNewFile(dir / "a/m2.eml", raw));
    AppendDurably(dir / "a/MsgIdx.Idx", "torn\xb1line without its end");
    ASSERT_TRUE(CreateNewFile(dir / "a/.m3.eml.Ab12Cd", "half"));
    fs::last_write_time(dir / "a/.m3.eml.Ab12Cd", fs::file_time_type::clock::now() - 1h);
    ASSERT_TRUE(CreateNewFile(dir / "a/.m4.eml.Xy34Zw", "being written"));

    const auto index = TMessageStore(dir.path()).LoadIndex("a");
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].FileName, "m1");
    EXPECT_EQ(index[1].FileName, "m2");
    EXPECT_EQ(index[1].Subject, "lost");
    EXPECT_EQ(index[1].Sender, "Ann");
    EXPECT_EQ(index[1].Size, std::to_string(raw.size()));
    EXPECT_FALSE(fs::exists(dir / "a/.m3.eml.Ab12Cd"));
    EXPECT_TRUE(fs::exists(dir / "a/.m4.eml.Xy34Zw"));  // may be another program's write
    EXPECT_EQ(TMessageStore(dir.path()).RecoverAccount("a"), 0);  // nothing left to do
}

TEST(Store, DeletingMessagesAndFolders) {
    test::TempDir dir;
    TMessageStore store(dir.path());
    store.SaveRetrievedMessage("a", Item("m1", {"Subject: one"}), "1");
    store.SaveRetrievedMessage("a", Item("m2", {"Subject: two"}), "2");
    store.DeleteMessage("a", "m1");
    EXPECT_FALSE(fs::exists(dir / "a/m1.eml"));
    auto index = store.LoadIndex("a");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].FileName, "m2");
    store.DeleteMessage("a", "m2");  // the last one: the index goes too
    EXPECT_FALSE(fs::exists(dir / "a/MsgIdx.Idx"));
    EXPECT_TRUE(store.LoadIndex("a").empty());
    EXPECT_EQ(store.ListAccounts(), Lines{"a"});  // the empty folder is still listed

    store.SaveRetrievedMessage("b", Item("x", {}), "x");
    fs::create_directory(dir / "b/sub");
    store.DeleteAccount("b");
    EXPECT_TRUE(fs::exists(dir / "b/sub"));  // subfolders stay, so does the folder
    EXPECT_FALSE(fs::exists(dir / "b/x.eml"));
    store.DeleteAccount("a");
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(Store, DeletingAForeignIndexLineNeverLeavesTheFolder) {
    test::TempDir dir;
    TMessageStore store(dir.path() / "store");
    store.SaveRetrievedMessage("a", Item("m1", {"Subject: one"}), "1");
    test::WriteFile(dir / "victim.eml", "not mail of this folder");
    fs::create_directories(dir / "store" / "other");
    test::WriteFile(dir / "store" / "other" / "x.eml", "another account's message");
    for (const char* name : {"../../victim", "../other/x"}) store.DeleteMessage("a", name);
    EXPECT_TRUE(fs::exists(dir / "victim.eml"));
    EXPECT_TRUE(fs::exists(dir / "store" / "other" / "x.eml"));
    EXPECT_EQ(store.LoadIndex("a").size(), 1u);
}

TEST(Store, AccountNamesAreFolderNames) {
    test::TempDir dir;
    TMessageStore store(dir.path());
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "tab\there"})
        EXPECT_THROW(store.AccountFolder(bad), Exception) << bad;
    EXPECT_EQ(store.AccountFolder("Work 2"), dir.path() / "Work 2");
}

TEST(IndexLine, SeparatorsAndUtf8) {
    const struct {
        const char* what;
        std::string line;
        Lines fields;
    } cases[] = {
        {"five fields",
         "a\xb1"
         "b\xb1"
         "c\xb1"
         "d\xb1"
         "e",
         {"a", "b", "c", "d", "e"}},
        {"trailing separator adds no field", "a\xb1", {"a"}},
        {"empty fields", "\xb1\xb1x", {"", "", "x"}},
        {"0xB1 inside UTF-8 is text",
         "A\xc3\xb1o\xb1Pi\xc3\xb1"
         "a",
         {"A\xc3\xb1o",
          "Pi\xc3\xb1"
          "a"}},
        {"0xB1 ending a broken sequence is a separator", "\xe2\xb1x", {"\xe2", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitDelimitedLine(c.line), c.fields) << c.what;
    // A field in a single-byte charset cannot shift the fields after it.
    Lines fields{"plus\xb1minus", "s", "1", "d", "f"};
    auto back = SplitDelimitedLine(JoinIndexLine(fields));
    ASSERT_EQ(back.size(), 5u);
    EXPECT_EQ(back[0], "plus\xc2\xb1minus");
    EXPECT_EQ(back[4], "f");
}

TEST(StoreDisplay, DateAndSender) {
    EXPECT_EQ(DisplayDate("Tue, 4 Aug 1998 13:05:09 -0400"), "1998-08-04 13:05:09");
    EXPECT_EQ(DisplayDate("sometime soon"), "sometime soon");
    EXPECT_EQ(DisplaySender("\"Ann A\" <ann@a.test>"), "Ann A");
    EXPECT_EQ(DisplaySender("ann@a.test"), "ann@a.test");
}

}  // namespace
}  // namespace zp
