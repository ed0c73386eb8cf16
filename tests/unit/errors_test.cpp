// Error-file texts, the code conversion tables, and the installed record files.
#include "texts_sandbox.h"

#include "vys_codes.h"
#include "vys_errors.h"

#include <cstring>
#include <map>

using texts_sandbox::ReadFile;
using texts_sandbox::Record;
using texts_sandbox::Sandboxed;
using texts_sandbox::WriteFile;

namespace {

// Diagnostic -> code, as listed; every other diagnostic gives -1.
const std::map<int, int> DiagToCode = {
    {4096, 11089}, {4097, 11071}, {4098, 11037}, {4099, 2037},  {4100, 2027},  {4101, 2045},
    {4102, 2003},  {4103, 2004},  {4104, 2046},  {4105, 2047},  {4106, 2038},  {4107, 2048},
    {4108, 2034},  {4109, 2010},  {4110, 5009},  {4111, 2012},  {4112, 2016},  {4113, 2026},
    {4114, 2017},  {4115, 2035},  {4116, 2016},  {4117, 5010},  {4118, 2049},  {4119, 2033},
    {4120, 5011},  {4121, 2050},  {4122, 2036},  {4123, 2030},  {4124, 2030},  {4125, 2030},
    {4126, 2030},  {4127, 2030},  {4224, 11062}, {4225, 11020}, {4226, 11030}, {4227, 11144},
    {4228, 11014}, {4230, 11013}, {4231, 11016}, {4232, 11063}, {4234, 11064}, {4235, 11100},
    {4236, 11065}, {4242, 11028}, {4243, 11066}, {4244, 11077}, {4254, 11067}, {4257, 11066},
    {4258, 11078},
};

// Code -> diagnostic, as listed; every other code of 11000..11159 gives 4096.
const std::map<int, int> CodeToDiag = {
    {11001, 4105}, {11002, 4242}, {11003, 4234}, {11004, 4234}, {11006, 4238}, {11012, 4246},
    {11013, 4230}, {11014, 4228}, {11015, 4228}, {11016, 4231}, {11018, 4246}, {11020, 4225},
    {11028, 4242}, {11030, 4226}, {11036, 4234}, {11037, 4098}, {11039, 4232}, {11049, 4231},
    {11050, 4231}, {11051, 4232}, {11055, 4242}, {11062, 4224}, {11063, 4232}, {11064, 4234},
    {11065, 4236}, {11066, 4243}, {11067, 4254}, {11068, 4098}, {11071, 4097}, {11075, 4310},
    {11077, 4244}, {11078, 4258}, {11079, 4254}, {11096, 4235}, {11097, 4235}, {11098, 4235},
    {11099, 4235}, {11100, 4235}, {11101, 4235}, {11102, 4235}, {11103, 4235}, {11104, 4235},
    {11105, 4235}, {11106, 4235}, {11107, 4235}, {11108, 4235}, {11109, 4235}, {11110, 4235},
    {11111, 4235}, {11112, 4235}, {11144, 4227},
};

// The sweep covers the whole range 4096..4258, so the gaps are checked as well as the listed
// pairs: 4228 must give 11014, while its neighbour 4229 is not in the map and must give -1. A
// change to the conversion has to be made in the map here too.
TEST(SetError, EveryDiagnostic)
{
    for (int d = 4096; d <= 4258; ++d) {
        auto it = DiagToCode.find(d);
        EXPECT_EQ(VysSetError(d), it == DiagToCode.end() ? -1 : it->second) << "diagnostic " << d;
    }
}

// This direction has another default: a code without a pair of its own still converts, to 4096, as
// 11000 does. Many codes also fold into one, since 11096 to 11112 all give 4235, so the diagnostic
// alone can't tell which code it came from.
TEST(SetError, EveryLibraryCode)
{
    for (int c = 11000; c <= 11159; ++c) {
        auto it = CodeToDiag.find(c);
        EXPECT_EQ(VysSetError(c), it == CodeToDiag.end() ? 4096 : it->second) << "code " << c;
    }
}

TEST(SetError, EdgesAndOutsideNumbers)
{
    // The numbers sit on both sides of the limits: 4095 and 4259 around the diagnostics, 10999 and
    // 11160 around the codes, 4128 and 4223 at the ends of an unlisted stretch. Zero stays zero.
    // 2005 has a text in VysError but isn't converted here.
    const struct { int In, Out; } cases[] = {
        {0, 0},         {4096, 11089}, {4128, -1},  {4223, -1},    {4229, -1}, {4255, -1},
        {11075, 4310},  {11100, 4235}, {11160, -1}, {4259, -1},    {11000, 4096},
        {4095, -1},     {-5, -1},      {2005, -1},  {14001, -1},   {10999, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(VysSetError(c.In), c.Out) << c.In;
    // Not inverse: these come back as something else, or as nothing.
    EXPECT_EQ(VysSetError(VysSetError(11001)), 2047);
    // 11006 becomes 4238, which lies inside the range but has no pair, so the way back gives -1.
    // The 11001 above does come back, but by way of 4105 and so as 2047.
    EXPECT_EQ(VysSetError(VysSetError(11006)), -1);
    EXPECT_EQ(VysSetError(VysSetError(11012)), -1);
    // 11075 becomes 4310, beyond the last diagnostic, 4258, so here the way back fails on the
    // range and not on a missing pair.
    EXPECT_EQ(VysSetError(VysSetError(11075)), -1);
}

TEST(SetError, ExportedTables)
{
    // Each table has one entry for every number of its range and is indexed by the number minus
    // the first one: 4258 - 4096 + 1 = 163 and 11159 - 11000 + 1 = 160.
    EXPECT_EQ(QuandelVysErrorMapTable.size(), 163u);
    EXPECT_EQ(VysQuandelErrorMapTable.size(), 160u);
    EXPECT_EQ(QuandelVysErrorMapTable[4235 - 4096], 11100);
    // The entry is an offset from 4096 and not the diagnostic itself: 4096 + 214 = 4310, which is
    // what VysSetError(11075) returns. The entry checked above, in the other table, holds the full
    // code.
    EXPECT_EQ(VysQuandelErrorMapTable[11075 - 11000], 214);
}

// Result is 0 when the text was found and otherwise the code of the lookup's own failure. Text is
// compared in both cases, because a failed lookup still fills the buffer with an explanation.
struct lookup { int Code; int Result; const char *Text; };

// Writes the three error files from records and checks each lookup.
void CheckLookups(const std::string &Err, const std::string &Rfc, const std::string &Rlc,
                  std::initializer_list<lookup> Cases)
{
    // A failed ASSERT_TRUE returns from this helper only, which is why the helper must be void;
    // the caller carries on.
    ASSERT_TRUE(WriteFile("/etc/ERRMSG-FILE", Err));
    ASSERT_TRUE(WriteFile("/etc/RFCERRMSG-FILE", Rfc));
    ASSERT_TRUE(WriteFile("/etc/RLCERRMSG-FILE", Rlc));
    for (const auto &c : Cases) {
        char text[80];
        // With no NUL left in the buffer, the comparison below can hold only if VysError writes
        // the terminator itself.
        memset(text, 'x', sizeof text);
        int len = -1;
        EXPECT_EQ(VysError(c.Code, text, &len), c.Result) << c.Code;
        EXPECT_STREQ(text, c.Text) << c.Code;
        // The length leaves out the terminator: "first text" gives 10.
        EXPECT_EQ(len, static_cast<int>(strlen(text))) << c.Code;
    }
}

TEST(Error, RecordsAndFailures)
{
    Sandboxed([] {
        // A record's position picks its code, record i from zero serving 11001 + i. Empty fields
        // are skipped (11002); 80 letters without a separator count as a number with no text after
        // it (11003); a record of NULs or of separators alone has no number (11004, 11005). A
        // missing last semicolon does no harm (11006), and blanks count as text (11008).
        std::string err = Record("11001;first text;") + Record("11002;;;split;like strtok;") +
                          Record(std::string(80, 'A')) + Record("", '\0') + Record(";;;;", '\0') +
                          Record("11006;no text", '\0') + Record("11007;cut\0at;nul;", '\0') +
                          Record("11008;   ;blank text;");
        // 2005 is read from the fifth record, at byte (2005 - 2000 - 1) * 80 = 320, so the four
        // records before it are needed as filler.
        std::string rfc = Record("2001;a;") + Record("2002;b;") + Record("2003;c;") + Record("2004;d;") +
                          Record("2005;more data waiting;");
        std::string rlc = Record("5001;list text;");
        // The record with "cut\0at" must keep its NUL: build it from bytes.
        const char nulrec[] = "11007;cut\0at;nul;";
        // 11007 is record 6 from zero, at byte 480. The replacement must be exactly 80 bytes long,
        // or the record of 11008 behind it would shift. The length sizeof - 1 reaches past the
        // inner NUL, where a plain char pointer would stop, and drops the literal's closing one.
        err.replace(6 * 80, 80, Record(std::string(nulrec, sizeof nulrec - 1), '\0'));
        // Failures share codes, so the texts matter: 11061 stands both for a record without a
        // number and for a code out of range. The file ends after 8 * 80 = 640 bytes, so 11009 and
        // 11159 find nothing to read. 11000 and 2000 are bases without a record, and their message
        // shows the number in hex: 11000 is 0x2af8.
        CheckLookups(err, rfc, rlc,
                     {
                         {11001, 0, "first text"},
                         {11002, 0, "split"},
                         {11003, 11060, "Failed to read error message"},
                         {11004, 11061, "Failed to read error number"},
                         {11005, 11061, "Failed to read error number"},
                         {11006, 0, "no text"},
                         {11007, 0, "cut"},
                         {11008, 0, "   "},
                         {11009, 11060, "Failed to read message from file"},
                         {11159, 11060, "Failed to read message from file"},
                         {11000, 11059, "No message for error number 0x2af8"},
                         {2005, 0, "more data waiting"},
                         {2000, 11059, "No message for error number 0x7d0"},
                         {5001, 0, "list text"},
                         {12000, 11061, "error number out of range"},
                         {-5, 11061, "error number out of range"},
                         {0, 11061, "error number out of range"},
                         {14001, 11061, "error number out of range"},
                     });
    });
}

TEST(Error, MissingFileAndErrno)
{
    Sandboxed([] {
        // The result is ignored, since it only matters that the file is absent afterwards.
        unlink("/etc/ERRMSG-FILE");
        ASSERT_TRUE(WriteFile("/etc/RLCERRMSG-FILE", Record("5001;list text;")));
        char text[80];
        int len = -1;
        EXPECT_EQ(VysError(11001, text, &len), 11058);
        EXPECT_STREQ(text, "Could not open error file");
        EXPECT_EQ(len, 25);

        // A failed open sets errno to its own reason, so finding EDOM afterwards shows that
        // VycError keeps the caller's value.
        errno = EDOM;
        EXPECT_EQ(VycError(11013, text), 11058);
        EXPECT_EQ(errno, EDOM);
        // The successful path gets a different value, so an EDOM left from before can't pass. 5001
        // is found while ERRMSG-FILE is still missing, because each range of codes has its own
        // file.
        errno = ERANGE;
        EXPECT_EQ(VycError(5001, text), 0);
        EXPECT_STREQ(text, "list text");
        EXPECT_EQ(errno, ERANGE);

        // A file that appears later is found: the failed open is retried.
        ASSERT_TRUE(WriteFile("/etc/ERRMSG-FILE", Record("11001;now here;")));
        EXPECT_EQ(VysError(11001, text, &len), 0);
        EXPECT_STREQ(text, "now here");
    });
}

// The installed files: whole 80-byte records, record i numbered base + i + 1,
// each with a text, and the last one is the last code of its module.
TEST(InstalledFiles, RecordLayout)
{
    // Where Last is given it fixes the number of records, 11159 - 11000 = 159; -1 turns that check
    // off.
    const struct { const char *Name; int Base; int Last; } files[] = {
        {"ERRMSG-FILE", 11000, 11159},
        {"RFCERRMSG-FILE", 2000, -1},
        {"RLCERRMSG-FILE", 5000, -1},
        {"MESSAGE-FILE", 0, -1},
    };
    for (const auto &f : files) {
        std::string data = ReadFile(std::string(VYS_SOURCE_DIR "/etc/") + f.Name);
        // Empty data would pass the modulo check and then run the loop zero times, so it needs a
        // check of its own.
        ASSERT_FALSE(data.empty()) << f.Name;
        ASSERT_EQ(data.size() % 80, 0u) << f.Name;
        size_t n = data.size() / 80;
        if (f.Last > 0) {
            EXPECT_EQ(n, static_cast<size_t>(f.Last - f.Base)) << f.Name;
        }
        for (size_t i = 0; i < n; ++i) {
            std::string rec = data.substr(i * 80, 80);
            // The semicolon belongs to the comparison, otherwise record 1 of MESSAGE-FILE would
            // also accept a record that starts with "10;".
            std::string num = std::to_string(f.Base + static_cast<int>(i) + 1) + ";";
            EXPECT_EQ(rec.compare(0, num.size(), num), 0) << f.Name << " record " << i << ": " << rec;
            // The search starts at the first character of the text, so a hit right there means an
            // empty text: for "11001;;" num.size() is 6 and second is 6, which fails.
            size_t second = rec.find(';', num.size());
            EXPECT_TRUE(second != std::string::npos && second > num.size()) << f.Name << " record " << i;
        }
    }
}

TEST(InstalledFiles, LibraryTexts)
{
    // Read before the sandbox: its private /tmp may hide a source tree that lives there.
    static std::string texts[3];
    // Both arrays are static so that the lambda below, which captures nothing, can still use them.
    static const char *const names[3] = {"ERRMSG-FILE", "RFCERRMSG-FILE", "RLCERRMSG-FILE"};
    for (int i = 0; i < 3; i++) {
        texts[i] = ReadFile(std::string(VYS_SOURCE_DIR "/etc/") + names[i]);
        ASSERT_FALSE(texts[i].empty()) << names[i];
    }
    Sandboxed([] {
        for (int i = 0; i < 3; i++) ASSERT_TRUE(WriteFile(std::string("/etc/") + names[i], texts[i]));
        char text[80];
        int len;
        // These checks tie the constants to the wording in the files. Since position picks the
        // text, a record inserted in the middle would move the later codes to wrong texts and show
        // up here.
        EXPECT_EQ(VysError(VYS_EBADHANDLE, text, &len), 0);
        EXPECT_STREQ(text, "Invalid session handle");
        EXPECT_EQ(VysError(VYS_EPEERGONE, text, &len), 0);
        EXPECT_STREQ(text, "Remote system disconnected");
        EXPECT_EQ(VysError(RFC_EMOREDATA, text, &len), 0);
        EXPECT_STREQ(text, "More data of the item is waiting");
        EXPECT_EQ(VysError(RLC_EENDOFLIST, text, &len), 0);
        EXPECT_STREQ(text, "End of the list");
        // Every library code has a text.
        for (int c = 11001; c <= 11159; ++c) EXPECT_EQ(VysError(c, text, &len), 0) << c;
    });
}

} // namespace
