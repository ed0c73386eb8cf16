// Message-file lookups, and the installed message texts.
#include "texts_sandbox.h"

#include "vys_errors.h"
#include "vys_fopen.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>

using texts_sandbox::ReadFile;
using texts_sandbox::Record;
using texts_sandbox::Sandboxed;
using texts_sandbox::WriteFile;

namespace {

// Returns the text that VysMessage leaves for Number and stores its return code in *Result, so a
// test can check both from one call. Failures have a text too, such as "Could not open message
// file" with code -1.
std::string Message(int Number, int *Result)
{
    char text[80];
    // Filled with non-zero bytes, so the result is right only when VysMessage writes its own
    // terminator; a missing one would show up as trailing x characters.
    memset(text, 'x', sizeof text);
    *Result = VysMessage(Number, text);
    return text;
}

// Descriptor of the open message file, or -1.
int MessageFileFd()
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int found = -1;
    while (struct dirent *e = readdir(d)) {
        // readlink adds no terminator. The zeroed buffer and the length of one less than its size
        // keep link a proper string for strcmp. The entries "." and ".." are not links, so
        // readlink fails on them and they are passed over.
        char link[256] = {};
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(p.c_str(), link, sizeof link - 1) > 0 && strcmp(link, VYS_MESSAGE_FILE) == 0)
            found = atoi(e->d_name);
    }
    closedir(d);
    return found;
}

TEST(Message, LookupsAndFailures)
{
    Sandboxed([] {
        std::string file;
        // Message n is the 80-byte record at offset (n - 1) * 80, so the replacements below at 45
        // * 80, 46 * 80 and 47 * 80 damage messages 46, 47 and 48.
        for (int n = 1; n <= 50; ++n) file += Record(std::to_string(n) + ";text " + std::to_string(n) + ";");
        file.replace(45 * 80, 80, Record("no separator at all", '\0'));
        file.replace(46 * 80, 80, Record("", '\0'));
        file.replace(47 * 80, 80, Record("999;;;number not checked;"));
        ASSERT_TRUE(WriteFile(VYS_MESSAGE_FILE, file));
        // Checks the layout that the cases rely on: message 45 starts at 44 * 80 = 3520, and its
        // record is filled up with blanks after the last separator.
        ASSERT_EQ(file.compare(3520, 12, "45;text 45; "), 0);

        // A number below 1 gives -2 and one past the last record gives -3. Record 48 carries the
        // number 999 and two empty fields, yet is accepted: the stored number is not compared and
        // the repeated separators are skipped. INT_MIN is there because subtracting 1 from it
        // would overflow.
        const struct { int Number; int Result; const char *Text; } cases[] = {
            {1, 0, "text 1"},
            {45, 0, "text 45"},
            {50, 0, "text 50"},
            {46, -5, "Failed to read message"},
            {47, -4, "Failed to read number"},
            {48, 0, "number not checked"},
            {0, -2, "Failed to locate correct message"},
            {-3, -2, "Failed to locate correct message"},
            {INT_MIN, -2, "Failed to locate correct message"},
            {51, -3, "Failed to read message from file"},
            {1000, -3, "Failed to read message from file"},
        };
        for (const auto &c : cases) {
            int rc;
            EXPECT_EQ(Message(c.Number, &rc), c.Text) << c.Number;
            EXPECT_EQ(rc, c.Result) << c.Number;
        }
        // The file is still open after the lookups, so its descriptor can be inspected here.
        // Close-on-exec keeps it from leaking into programs that the process starts.
        int fd = MessageFileFd();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    });
}

TEST(Message, FileCreatedLaterIsFound)
{
    Sandboxed([] {
        // The first lookup must fail in the same process that later succeeds: a failed open may
        // not be remembered, or the second call would still return -1.
        unlink(VYS_MESSAGE_FILE);
        int rc;
        EXPECT_EQ(Message(1, &rc), "Could not open message file");
        EXPECT_EQ(rc, -1);
        ASSERT_TRUE(WriteFile(VYS_MESSAGE_FILE, Record("1;arrived;")));
        EXPECT_EQ(Message(1, &rc), "arrived");
        EXPECT_EQ(rc, 0);
    });
}

TEST(Message, ShortLastRecordIsNotRead)
{
    Sandboxed([] {
        // The second record has both separators but is 16 bytes long instead of 80, so the file
        // ends inside it. Its text must not be returned, although it could be picked out.
        ASSERT_TRUE(WriteFile(VYS_MESSAGE_FILE, Record("1;whole;") + "2;half a record;"));
        int rc;
        EXPECT_EQ(Message(2, &rc), "Failed to read message from file");
        EXPECT_EQ(rc, -3);
    });
}

class InstalledMessages : public ::testing::Test {
protected:
    void SetUp() override { file = ReadFile(VYS_SOURCE_DIR "/etc/MESSAGE-FILE"); }
    std::string Text(int n) const
    {
        // Cuts the record straight out of the file contents, without VysMessage: message 45 starts
        // at 44 * 80 = 3520, and its text lies between the first two semicolons. n must be at
        // least 1 and its record must lie within the file, since substr throws when the start is
        // past the end.
        std::string rec = file.substr(static_cast<size_t>(n - 1) * 80, 80);
        size_t a = rec.find(';');
        size_t b = rec.find(';', a + 1);
        return rec.substr(a + 1, b - a - 1);
    }
    std::string file;
};

// Every number that a program prints has a text of its own.
TEST_F(InstalledMessages, EveryUsedNumberHasAText)
{
    std::set<int> used = {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17, 18, 20, 21, 24, 25, 26, 28,
                          31, 32, 33, 34, 35, 36, 37, 38, 43, 44, 45, 48, 49, 50, 51, 52, 53, 54, 55, 56,
                          58, 59, 60, 302, 303, 304, 305, 306, 307, 308, 309, 310, 312, 362, 363, 364, 365,
                          366, 367, 368};
    // The runs of consecutive numbers are added by loop. 334 is in neither the list nor a run, so
    // its record may hold the placeholder text.
    for (int n = 61; n <= 81; ++n) used.insert(n);
    for (int n = 313; n <= 333; ++n) used.insert(n);
    for (int n = 335; n <= 361; ++n) used.insert(n);
    // An ASSERT, because Text would throw on a shorter file. 368 is the highest number looked up,
    // which takes 29440 bytes.
    ASSERT_GE(file.size(), 368u * 80);
    for (int n : used) {
        std::string t = Text(n);
        EXPECT_NE(t, "Unused message") << n;
        EXPECT_FALSE(t.empty()) << n;
    }
    // Help pages: the main page and ten command pages of 20 lines each.
    for (int n = 82; n <= 301; ++n) EXPECT_FALSE(Text(n).empty()) << n;
    EXPECT_EQ(Text(45), "Cannot open the session log");
}

// ftcli's command words are single lower-case words, all different; on and
// off share their first letter.
TEST_F(InstalledMessages, FtcliWords)
{
    std::set<std::string> words;
    for (int n = 61; n <= 77; ++n) {
        std::string w = Text(n);
        // The cast matters: islower is undefined for a negative char, which a byte above 127 can
        // be.
        for (char c : w) EXPECT_TRUE(islower(static_cast<unsigned char>(c))) << n << " " << w;
        EXPECT_TRUE(words.insert(w).second) << n;
    }
    EXPECT_EQ(Text(62), "connect");
    EXPECT_EQ(Text(76), "on");
    EXPECT_EQ(Text(77), "off");
}

} // namespace
