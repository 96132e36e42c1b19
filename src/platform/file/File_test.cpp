/*
 * Checks the Win32-style file calls against a real folder tree on Linux. Tests built on the
 * fixture prepare files through std::filesystem or through the calls themselves, name them to the
 * calls by Windows path, and then compare return values, last errors and what is left on disk.
 * Tables of cases hold the rules that depend on several inputs at once, and threaded tests cover
 * opens that race with renames or with each other. The last error is one value that later calls
 * overwrite, so it is read directly after the call it belongs to.
 */
#include "platform/file/File.h"
#include "platform/file/FileStream.h"
#include "platform/file/Path.h"
#include "platform/rt/WinError.h"
#include "platform/sync/Handle.h"
#include "platform/text/Text.h"
#include "support/TempRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace win;

// Gives each test its own C:\t to work in. W names a file to the calls under test, and L names the
// same file to the standard library, which sees the exact case on disk.
class FileTest : public kes::test::TempRoot {
protected:
    // Windows and Linux forms of a path under C:\t.
    std::u16string W(const std::u16string& relative) const { return u"C:\\t\\" + relative; }
    std::string L(const std::string& relative) const { return RootPath() + "/drive_c/t/" + relative; }
    void SetUp() override {
        TempRoot::SetUp();
        // CreateFileW makes files but no folders, so C:\t has to be there before a test opens
        // anything in it. The base set-up goes first because L builds on RootPath().
        fs::create_directories(L(""));
    }
    // Makes missing parent folders and replaces earlier content. The stream is a temporary that
    // closes at the end of its statement, so the text is in the file before the next call looks at
    // it.
    void Write(const std::string& relative, const std::string& text) {
        fs::create_directories(fs::path(L(relative)).parent_path());
        std::ofstream(L(relative)) << text;
    }
    // Runs a whole search and returns the names in the order they were delivered. A search that
    // fails to start gives an empty list, with the last error left for the caller.
    std::vector<std::u16string> List(const std::u16string& pattern) {
        std::vector<std::u16string> names;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(pattern.c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) return names;
        // FindFirstFileW has already filled data with the first entry, so the body must run once
        // before FindNextFileW replaces it.
        do names.push_back(data.cFileName);
        while (FindNextFileW(h, &data));
        // Shows that the loop stopped because the list ran out and not through some other failure.
        // It must come before FindClose, which may change the last error.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(h));
        return names;
    }
};

// Calls the matcher directly with pattern and name, so no files are needed and names such as "."
// can be tried like others.
TEST(FileWildcard, WindowsMatchingRules) {
    struct Case {
        const char16_t* pattern;
        const char16_t* name;
        bool match;
    } cases[] = {
        {u"*", u"anything.txt", true},
        {u"*", u".", true},
        {u"*.*", u"noextension", true},  // "*.*" is every name, dot or not
        {u"*.*", u"a.b.c", true},
        {u"*.pem", u"broker.PEM", true},  // without case
        {u"*.pem", u"broker.pem.bak", false},
        {u"*.pem", u"brokerpem", false},
        {u"*.pem", u"a.b.pem", true},
        {u"*.", u"README", true},  // "*." finds names without an extension
        {u"*.", u"readme.txt", false},
        {u"ab?", u"ab", true},  // a trailing "?" matches zero or one character
        {u"ab?", u"abc", true},
        {u"ab?", u"abcd", false},
        {u"ab??", u"ab", true},
        {u"a?.txt", u"a.txt", true},  // before a dot too
        {u"a?.txt", u"ab.txt", true},
        {u"a?c", u"ac", false},  // elsewhere exactly one
        {u"a?c", u"abc", true},
        {u"log*.txt", u"log1.txt", true},
        {u"log*.txt", u"log.txt", true},
        {u"log*.txt", u"lo.txt", false},
        {u"file.txt", u"FILE.TXT", true},
        {u"file.txt", u"file.txt2", false},
        {u"a*b*c", u"aXbYbZc", true},
        {u"a*b*c", u"aXbYbZ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::MatchesFileWildcard(c.pattern, c.name), c.match)
            << Utf16ToUtf8(c.pattern) << " vs " << Utf16ToUtf8(c.name);
    }
}

// The files are made as b.txt, A.pem, c.pem, and the list must come back sorted without regard to
// case, with "." and ".." in front when the pattern matches them.
TEST_F(FileTest, FindListsDotEntriesFirstThenNamesInOrder) {
    Write("d/b.txt", "1");
    Write("d/A.pem", "22");
    Write("d/c.pem", "333");
    fs::create_directories(L("d/sub"));
    EXPECT_EQ(List(W(u"d\\*")), (std::vector<std::u16string>{u".", u"..", u"A.pem", u"b.txt", u"c.pem", u"sub"}));
    EXPECT_EQ(List(W(u"d\\*.pem")), (std::vector<std::u16string>{u"A.pem", u"c.pem"}));
    // A forward slash separates folders as well, and a pattern without wildcards still ignores
    // case. The name that comes back is spelled as on disk, not as asked for.
    EXPECT_EQ(List(W(u"d/C.PEM")), (std::vector<std::u16string>{u"c.pem"}));

    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(W(u"d\\c.pem").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // c.pem holds "333", so its size is 3 bytes.
    EXPECT_EQ(data.nFileSizeLow, 3u);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    // The high half counts steps of 2^32 * 100 ns, about 429 seconds, since 1601. Zero would mean
    // that the time was not filled in.
    EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
    EXPECT_TRUE(CloseHandle(h));  // CloseHandle closes find handles too
    // The handle went away with CloseHandle, so a second close by the other function must fail and
    // not succeed twice.
    EXPECT_FALSE(FindClose(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Without a trailing separator the last part is the pattern, so this finds the folder itself
    // and not its content.
    h = FindFirstFileW(W(u"d\\sub").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
}

// A missing folder, or a file used as a folder, is "path not found". A folder that exists but
// holds no match is "file not found", and so is a path that ends in a separator, since it has no
// pattern left.
TEST_F(FileTest, FindFailuresTellMissingFolderFromNoMatch) {
    Write("d/a.txt", "");
    WIN32_FIND_DATAW data;
    struct Case {
        std::u16string pattern;
        DWORD error;
    } cases[] = {
        {W(u"d\\*.pem"), ERROR_FILE_NOT_FOUND},
        {W(u"missing\\*"), ERROR_PATH_NOT_FOUND},
        {W(u"d\\a.txt\\*"), ERROR_PATH_NOT_FOUND},
        {W(u"d\\"), ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindFirstFileW(c.pattern.c_str(), &data), INVALID_HANDLE_VALUE) << Utf16ToUtf8(c.pattern);
        EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.pattern);
    }
    // A file handle is no find handle.
    HANDLE f = CreateFileW(W(u"d\\a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // FindClose must refuse the wrong kind of handle without closing it. The CloseHandle below
    // succeeds only if the file is still open.
    EXPECT_FALSE(FindClose(f));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(f));
}

// Tries the five dispositions once on a missing and once on an existing file. For each it checks
// whether the open succeeds, the last error, and what the file holds afterwards.
TEST_F(FileTest, DispositionsOnExistingAndMissingFiles) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        // Expected after successful opens too: CREATE_ALWAYS and OPEN_ALWAYS return a good handle
        // together with ERROR_ALREADY_EXISTS when the file was there before. That is how a caller
        // tells a new file from an old one.
        DWORD error;
        std::string contentAfter;  // of a file that held "old"
    } cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
        // Each row starts from a known state, because the row before may have left f.txt behind. A
        // missing file is no error for fs::remove.
        fs::remove(L("f.txt"));
        if (c.exists) Write("f.txt", "old");
        HANDLE h = CreateFileW(W(u"f.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        // Read before CloseHandle and the stream below can change it. Rows that expect
        // ERROR_SUCCESS show that a plain success resets the last error.
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // A file must be there afterwards if it existed or if the open succeeded. In the remaining
        // rows, a failed open of a missing file must not have created one.
        if (c.opens || c.exists) {
            std::ifstream in(L("f.txt"));
            std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(text, c.contentAfter);
        } else {
            EXPECT_FALSE(fs::exists(L("f.txt")));
        }
    }
    // CREATE_ALWAYS makes a file but not its folder, so the missing folder decides the error.
    EXPECT_EQ(CreateFileW(W(u"nofolder\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// What an open answers: the text it reads, or "error <n>" ("error" from the C runtime).
std::string ReadAndClose(HANDLE h) {
    // Takes the result of an open as it comes, failed or not. Nothing may run between the open and
    // this line, or the error number would be that of another call.
    if (h == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
    char buffer[64];
    DWORD got = 0;
    std::string text;
    // A failed read gives the same empty text as an empty file. Texts longer than the 64-byte
    // buffer would be cut, which the short ones used here do not reach.
    if (ReadFile(h, buffer, sizeof buffer, &got, nullptr)) text.assign(buffer, got);
    CloseHandle(h);
    return text;
}
std::string OpenExisting(const std::u16string& path) {
    return ReadAndClose(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
}
// Creates a missing file, which then reads as "". A folder on the way that does not exist still
// makes it fail.
std::string OpenAlways(const std::u16string& path) {
    return ReadAndClose(
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
}
// Has the same signature as the other two openers so that one table can hold all three. Failure is
// a bare "error", since the last error is not looked at here.
std::string OpenCRuntime(const std::u16string& path) {
    FILE* f = _wfopen(path.c_str(), u"rb");
    if (!f) return "error";
    char buffer[64];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    return std::string(buffer, got);
}
// Takes a full Linux path, unlike Write. As a free function it can be called from the captureless
// lambdas in the table below.
void Put(const std::string& path, const char* text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Opens keep the folders and files they found, so that the next open need not look again. What
// they keep must never hide a change made since: the open after it finds what is there now.
TEST_F(FileTest, OpensFindChangesMadeSinceAnEarlierOpen) {
    // The same text that ReadAndClose makes of a failed open, so results can be compared as plain
    // strings.
    const std::string fileNotFound = "error " + std::to_string(ERROR_FILE_NOT_FOUND);
    const std::string pathNotFound = "error " + std::to_string(ERROR_PATH_NOT_FOUND);
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas must capture nothing. The folder they get is
        // L(""), which ends in "/", and names are appended to it directly.
        void (*change)(const std::string& t);  // on the Linux folder behind C:\t
        std::string read;                      // CreateFileW OPEN_EXISTING
        std::string readC;                     // _wfopen
        std::string opened;                    // CreateFileW OPEN_ALWAYS: a missing file is made
    };
    // The first four changes leave a file that matches the path apart from case, so every opener
    // must read "new". When just the file is gone, OPEN_ALWAYS makes an empty one; when its folder
    // is gone, OPEN_ALWAYS fails like the others.
    const Case cases[] = {
        {"file made anew with another case",
         [](const std::string& t) {
             fs::remove(t + "Data/Sub/File.txt");
             Put(t + "Data/Sub/FILE.TXT", "new");
         },
         "new", "new", "new"},
        {"file renamed and another made with another case",
         [](const std::string& t) {
             fs::rename(t + "Data/Sub/File.txt", t + "Data/Sub/Gone.txt");
             Put(t + "Data/Sub/file.TXT", "new");
         },
         "new", "new", "new"},
        {"folder made anew with another case",
         [](const std::string& t) {
             fs::rename(t + "Data/Sub", t + "Data/Gone");
             Put(t + "Data/SUB/file.txt", "new");
         },
         "new", "new", "new"},
        {"top folder made anew with another case",
         [](const std::string& t) {
             fs::remove_all(t + "Data");
             Put(t + "DATA/sub/File.txt", "new");
         },
         "new", "new", "new"},
        {"file removed", [](const std::string& t) { fs::remove(t + "Data/Sub/File.txt"); }, fileNotFound, "error",
         ""},
        {"file renamed", [](const std::string& t) { fs::rename(t + "Data/Sub/File.txt", t + "Data/Sub/Gone.txt"); },
         fileNotFound, "error", ""},
        {"folder removed", [](const std::string& t) { fs::remove_all(t + "Data/Sub"); }, pathNotFound, "error",
         pathNotFound},
        {"folder renamed", [](const std::string& t) { fs::rename(t + "Data/Sub", t + "Data/Gone"); }, pathNotFound,
         "error", pathNotFound},
    };
    const std::u16string path = W(u"data\\sub\\file.txt");  // another case than on disk
    for (const Case& c : cases) {
        const std::pair<std::string (*)(const std::u16string&), std::string> openers[] = {
            {OpenExisting, c.read}, {OpenCRuntime, c.readC}, {OpenAlways, c.opened}};
        int which = 0;
        for (const auto& [open, expected] : openers) {
            SCOPED_TRACE(::testing::Message() << c.name << ", opener " << which++);
            // Every opener gets a fresh tree, since the change and a creating open both alter it.
            // For example, OpenAlways leaves a new file.txt behind after "file removed".
            fs::remove_all(L(""));
            Put(L("Data/Sub/File.txt"), "old");
            // These two opens must succeed for the case to mean anything: without an earlier
            // successful open there is nothing kept that could be out of date. Hence ASSERT and
            // not EXPECT.
            ASSERT_EQ(open(path), "old");
            ASSERT_EQ(open(path), "old");  // now from what the first open found
            c.change(L(""));
            EXPECT_EQ(open(path), expected);
            // The repeat checks what the first open after the change has kept in turn. For
            // OpenAlways it also reopens a file that the line before may have created.
            EXPECT_EQ(open(path), expected);
            // Never a second file beside the one made anew.
            int files = 0;
            // Compares paths relative to C:\t without case, so "Data/SUB/file.txt" and
            // "Data/Sub/File.txt" would count as two. That catches an open that creates a twin
            // instead of finding the existing file. Gone.txt is not counted.
            for (const auto& e : fs::recursive_directory_iterator(L("")))
                files += _wcsicmp(Utf8ToUtf16(fs::relative(e.path(), L("")).string()).c_str(),
                                  u"data/sub/file.txt") == 0;
            // The rfind from position 0 asks whether the text starts with "error". An expected ""
            // is no error: it stands for a file OPEN_ALWAYS has made, so one file must be there.
            EXPECT_EQ(files, expected.rfind("error", 0) == 0 ? 0 : 1);
        }
    }
}

// Threads opening files while another keeps renaming their folder between two cases: what the
// opens keep is shared, and an open sees the folder under one name or the other.
TEST_F(FileTest, OpensOnManyThreadsWhileAFolderChangesCase) {
    constexpr int kThreads = 6;
    constexpr int kFiles = 4;
    // Each file names itself in its content, f2.txt holding "file 2", so a reader can tell when it
    // was given the wrong file.
    for (int k = 0; k < kFiles; ++k) Write("Data/Sub/f" + std::to_string(k) + ".txt", "file " + std::to_string(k));
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Goes on until the renames are done, but for at least 50 rounds, so a thread that
            // starts late still does some opens.
            for (int i = 0; !done.load() || i < 50; ++i) {
                // Threads start at different files and step through all four: thread 1 opens 1, 2,
                // 3, 0, 1 and so on. With six threads some ask for the same file at about the same
                // time.
                const int k = (t + i) % kFiles;
                const std::u16string path = W(u"data\\sub\\f") + Utf8ToUtf16(std::to_string(k)) + u".txt";
                HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                       nullptr);
                if (h == INVALID_HANDLE_VALUE) {
                    // Only while the folder is between its two names.
                    const DWORD error = GetLastError();
                    // The path is looked up part by part, so a rename in between may show as a
                    // missing folder or a missing file. Both are accepted; another error counts as
                    // wrong.
                    if (error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND) ++wrong;
                    continue;
                }
                char buffer[16];
                DWORD got = 0;
                // Once open, the file stays readable whatever its folder is called, so a failed
                // read or another file's text is an error without exception.
                if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr) ||
                    std::string(buffer, got) != "file " + std::to_string(k))
                    ++wrong;
                CloseHandle(h);
                if (i > 100000) break;  // a bound, far beyond what the renames need
            }
        });
    // Even rounds rename Sub to SUB and odd rounds rename it back. The last round, 199, is odd, so
    // the folder ends as "Sub".
    for (int i = 0; i < 200; ++i)
        fs::rename(L(i % 2 ? "Data/SUB" : "Data/Sub"), L(i % 2 ? "Data/Sub" : "Data/SUB"));
    // Must come before the joins, since the threads loop until they see it. The joins in turn come
    // before the count is read, so that no thread can still add to it.
    done = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // With the renames over there is no excuse for a miss: each file must be found, again by a
    // path whose case differs from that on disk.
    for (int k = 0; k < kFiles; ++k) {
        const std::u16string path = W(u"DATA\\SUB\\F") + Utf8ToUtf16(std::to_string(k)) + u".TXT";
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << k;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

TEST_F(FileTest, ReadWriteSeekSizeAndTimes) {
    HANDLE h = CreateFileW(W(u"data.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
    EXPECT_EQ(n, 11u);
    LARGE_INTEGER size{}, at{}, pos{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 11);
    // Five bytes back from the end of 11 is position 6, the "w" of "world".
    at.QuadPart = -5;
    ASSERT_TRUE(SetFilePointerEx(h, at, &pos, FILE_END));
    EXPECT_EQ(pos.QuadPart, 6);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "world");
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));  // at the end: success, nothing read
    EXPECT_EQ(n, 0u);
    // The pointer stands at the end, 11, so this would go to 11 - 20 = -9. A move before the start
    // of the file is refused.
    at.QuadPart = -20;
    EXPECT_FALSE(SetFilePointerEx(h, at, &pos, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);

    FILETIME created{}, accessed{}, written{};
    ASSERT_TRUE(GetFileTime(h, &created, &accessed, &written));
    // Joins the two 32-bit halves into one count that can be compared. The cast to 64 bits must
    // come before the shift, as a 32-bit value cannot be shifted by 32.
    auto ticks = [](const FILETIME& t) { return (ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    // 2020-01-01 in 100-ns units since 1601; the file was made just now.
    EXPECT_GT(ticks(created), 132223104000000000ULL);
    EXPECT_LE(ticks(created), ticks(written));
    EXPECT_TRUE(CloseHandle(h));

    // Opened for reading only: writing is refused, and the reverse.
    h = CreateFileW(W(u"data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);
    // Append access is enough to write but gives no right to read. A new handle starts at position
    // 0, so the "!" would overwrite the "h" if appending did not go to the end.
    h = CreateFileW(W(u"data.bin").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(ReadFile(h, buffer, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(WriteFile(h, "!", 1, &n, nullptr));  // appended, whatever the pointer
    CloseHandle(h);
    std::ifstream in(L("data.bin"));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "hello world!");
}

// A second open succeeds when the first one's share mode allows its access and its own share mode
// allows the access the first already has. The table breaks each half of that rule in turn.
TEST_F(FileTest, ShareModesOfThisProcessAreEnforced) {
    Write("s.txt", "x");
    const std::u16string path = W(u"s.txt");
    struct Case {
        // The first open is still held while the second is tried. The share values say what each
        // lets others do, not what it does itself.
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    } cases[] = {
        {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},  // opened without sharing
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_READ, true},
        {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},  // second does not share write
        {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {0, 0, GENERIC_READ, 0, true},  // attribute-only opens never conflict
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.firstAccess << "/" << c.firstShare << " then " << c.secondAccess
                                          << "/" << c.secondShare);
        HANDLE a = CreateFileW(path.c_str(), c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        HANDLE b = CreateFileW(path.c_str(), c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.secondOpens);
        if (b == INVALID_HANDLE_VALUE)
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        else
            CloseHandle(b);
        CloseHandle(a);
    }
    // An open file without FILE_SHARE_DELETE cannot be deleted or renamed; once closed it can.
    HANDLE a = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // Reading is shared but deleting is not. Renaming counts as deleting here, so both calls fail
    // the same way, and the handle must be closed before the last delete can work.
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileW(path.c_str(), W(u"s2.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(a);
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

TEST_F(FileTest, ReadOnlyFilesResistWritesAndDeletes) {
    Write("ro.txt", "keep");
    const std::u16string path = W(u"ro.txt");
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Write("other.txt", "new");
    // FALSE permits replacing an existing target, so the refusal comes from the read-only
    // attribute alone.
    EXPECT_FALSE(CopyFileW(W(u"other.txt").c_str(), path.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Setting the normal attribute clears read-only, after which the same delete that failed above
    // succeeds.
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, CopyMoveDeleteAndFolders) {
    Write("a.txt", "abc");
    ASSERT_TRUE(SetFileAttributesW(W(u"a.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    // TRUE forbids replacing. The target does not exist yet, so this copy works, and the same call
    // below fails with ERROR_FILE_EXISTS.
    ASSERT_TRUE(CopyFileW(W(u"a.txt").c_str(), W(u"b.txt").c_str(), TRUE));
    EXPECT_EQ(GetFileAttributesW(W(u"b.txt").c_str()), FILE_ATTRIBUTE_READONLY);  // attributes travel
    EXPECT_EQ(fs::last_write_time(L("a.txt")), fs::last_write_time(L("b.txt")));
    EXPECT_FALSE(CopyFileW(W(u"a.txt").c_str(), W(u"b.txt").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_FALSE(CopyFileW(W(u"none.txt").c_str(), W(u"c.txt").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // b.txt took over the read-only attribute, which stops a delete but not a rename.
    ASSERT_TRUE(MoveFileW(W(u"b.txt").c_str(), W(u"c.txt").c_str()));
    EXPECT_FALSE(MoveFileW(W(u"c.txt").c_str(), W(u"a.txt").c_str()));  // never replaces
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    ASSERT_TRUE(CreateDirectoryW(W(u"dir").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(W(u"dir").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Just the last folder of a path is created. The parent x is missing, so y cannot be made.
    EXPECT_FALSE(CreateDirectoryW(W(u"x\\y").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(DeleteFileW(W(u"dir").c_str()));  // a folder is no file
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Write("dir/inner.txt", "");
    EXPECT_FALSE(RemoveDirectoryW(W(u"dir").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(RemoveDirectoryW(W(u"a.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    ASSERT_TRUE(DeleteFileW(W(u"dir\\inner.txt").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(W(u"dir").c_str()));
    // The folder is gone but its parent is there, so this is "file not found" and not "path not
    // found".
    EXPECT_FALSE(RemoveDirectoryW(W(u"dir").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Delete on close.
    HANDLE h = CreateFileW(W(u"tmp.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The file is visible while the handle is open and goes with the close, without a call to
    // DeleteFileW.
    EXPECT_TRUE(fs::exists(L("tmp.txt")));
    CloseHandle(h);
    EXPECT_FALSE(fs::exists(L("tmp.txt")));
}

TEST_F(FileTest, SymbolicLinksAreReparsePointsAndTheirTargetsStayAlone) {
    // The target lies outside C:\t and is made read-only, so that any call which follows the link
    // instead of acting on the link itself leaves a trace. The write permission is given back at
    // the end.
    const std::string outside = RootPath() + "/outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/precious.txt") << "x";
    ::chmod(outside.c_str(), 0555);
    fs::create_directory_symlink(outside, L("link"));
    const std::u16string link = W(u"link");
    // Describes the link and not its target: the outside folder has no write permission, yet
    // read-only is not reported.
    EXPECT_EQ(GetFileAttributesW(link.c_str()), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(link.c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwReserved0, IO_REPARSE_TAG_SYMLINK);
    FindClose(h);
    // Clearing read-only on the link must not make the outside folder writable.
    EXPECT_TRUE(SetFileAttributesW(link.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::owner_write, fs::perms::none);
    // A link to a folder counts as a folder, so DeleteFileW refuses it and RemoveDirectoryW
    // removes it. That takes away the link alone, although the folder behind it is not empty.
    EXPECT_FALSE(DeleteFileW(link.c_str()));
    EXPECT_TRUE(RemoveDirectoryW(link.c_str()));
    // symlink_status does not follow the link, so this asks about the link's own entry.
    EXPECT_FALSE(fs::exists(fs::symlink_status(L("link"))));
    EXPECT_TRUE(fs::exists(outside + "/precious.txt"));
    ::chmod(outside.c_str(), 0755);
}

TEST(FileWow64, RedirectionCallsAreAcceptedNoOps) {
    // What the first call leaves in old is handed to the second as it stands; the checks are on
    // the return values.
    PVOID old = reinterpret_cast<PVOID>(1);
    EXPECT_TRUE(Wow64DisableWow64FsRedirection(&old));
    EXPECT_TRUE(Wow64RevertWow64FsRedirection(old));
}

}  // namespace

namespace {

// Callers opening one new file at once with OPEN_ALWAYS all get it, as on Windows, however their
// look for the file and its creation fall between them.
TEST_F(FileTest, OpenAlwaysOfOneNewFileFromManyThreadsAtOnceNeverFails) {
    const std::u16string name = u"C:\\shared.log";
    const std::string linux = win::ToLinuxPath(name);
    int failures = 0;
    for (int round = 0; round < 100; ++round) {
        // Every round needs a file that does not exist yet, or there would be no creation to race
        // for.
        std::remove(linux.c_str());
        std::atomic<int> ready{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                ++ready;
                // Each thread reports in and then spins until all four have, so that the opens
                // start as close together as possible.
                while (ready.load() < 4) {
                }
                // Every open shares reading, writing and deleting, so none can fail through a
                // sharing conflict. A failure then points to the step between looking for the file
                // and creating it.
                win::HANDLE h = win::CreateFileW(name.c_str(), win::GENERIC_WRITE,
                                                 win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                                 nullptr, win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr);
                if (h == win::INVALID_HANDLE_VALUE)
                    ++failed;
                else
                    win::CloseHandle(h);
            });
        }
        for (std::thread& t : threads) t.join();
        // Added after the joins, when the round's count is final. Over 100 rounds this covers 400
        // opens.
        failures += failed.load();
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace

namespace {

TEST_F(FileTest, DiskFreeSpaceIsTheFileSystemsOrTheTestsAndAMissingFolderIsNotFound) {
    // The folder may be there already. The last error is asked for only when the creation failed,
    // as || stops at a success.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Logs", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ULARGE_INTEGER available{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\Logs\\", &available, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    // What the caller may use can be less than what is free, and what is free cannot exceed the
    // whole.
    EXPECT_LE(available.QuadPart, free.QuadPart);
    EXPECT_LE(free.QuadPart, total.QuadPart);
    // Callers may pass null for the counts they do not want, and the folder needs no trailing
    // separator.
    EXPECT_TRUE(GetDiskFreeSpaceExW(u"C:\\Logs", nullptr, nullptr, &free));

    // While a size is set, the available and the free count both report it, here 3 * 1024 * 1024 =
    // 3145728 bytes.
    test::SetDiskFreeSpace(3u * 1024 * 1024);
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\Logs\\", &available, &total, &free));
    EXPECT_EQ(available.QuadPart, 3u * 1024 * 1024);
    EXPECT_EQ(free.QuadPart, 3u * 1024 * 1024);
    test::SetDiskFreeSpace(std::nullopt);

    EXPECT_FALSE(GetDiskFreeSpaceExW(u"C:\\No\\Such\\Folder\\", &available, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
