// Error-file texts and the conversion between library codes and the
// diagnostics that travel between hosts.
#include "vys_errors.h"

#include "vys_codes.h"
#include "vys_fopen.h"
#include "vys_trace.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Converts between library codes and the diagnostics sent between hosts, and fetches error texts.
// The row lists are expanded at compile time into directly indexed tables, from which VysSetError
// picks one by the range its argument falls in. VysError works apart from them: the thousands of a
// code choose the error file and the remainder chooses the record. The two mappings are not
// inverses: 11001 gives 4105, which gives 2047.
struct diag_row { int First, Last, Code; };   // diagnostics First..Last -> Code
struct code_row { int First, Last, Diag; };   // codes First..Last -> Diag

// Rows must stay within 4096 to 4258, the span of the 163 table entries; a row beyond it stops the
// build. Where rows overlap, the later one wins.
constexpr diag_row DiagRows[] = {
    {4096, 4096, 11089}, {4097, 4097, 11071}, {4098, 4098, 11037}, {4099, 4099, 2037},
    {4100, 4100, 2027},  {4101, 4101, 2045},  {4102, 4102, 2003},  {4103, 4103, 2004},
    {4104, 4104, 2046},  {4105, 4105, 2047},  {4106, 4106, 2038},  {4107, 4107, 2048},
    {4108, 4108, 2034},  {4109, 4109, 2010},  {4110, 4110, 5009},  {4111, 4111, 2012},
    {4112, 4112, 2016},  {4113, 4113, 2026},  {4114, 4114, 2017},  {4115, 4115, 2035},
    {4116, 4116, 2016},  {4117, 4117, 5010},  {4118, 4118, 2049},  {4119, 4119, 2033},
    {4120, 4120, 5011},  {4121, 4121, 2050},  {4122, 4122, 2036},  {4123, 4127, 2030},
    {4224, 4224, 11062}, {4225, 4225, 11020}, {4226, 4226, 11030}, {4227, 4227, 11144},
    {4228, 4228, 11014}, {4230, 4230, 11013}, {4231, 4231, 11016}, {4232, 4232, 11063},
    {4234, 4234, 11064}, {4235, 4235, 11100}, {4236, 4236, 11065}, {4242, 4242, 11028},
    {4243, 4243, 11066}, {4244, 4244, 11077}, {4254, 4254, 11067}, {4257, 4257, 11066},
    {4258, 4258, 11078},
};

// Codes must stay within 11000 to 11159. A diagnostic is stored as its distance from 4096 in one
// byte, so it may not exceed 4351; the largest here, 4310, is stored as 214.
constexpr code_row CodeRows[] = {
    {11001, 11001, 4105}, {11002, 11002, 4242}, {11003, 11004, 4234}, {11006, 11006, 4238},
    {11012, 11012, 4246}, {11013, 11013, 4230}, {11014, 11015, 4228}, {11016, 11016, 4231},
    {11018, 11018, 4246}, {11020, 11020, 4225}, {11028, 11028, 4242}, {11030, 11030, 4226},
    {11036, 11036, 4234}, {11037, 11037, 4098}, {11039, 11039, 4232}, {11049, 11050, 4231},
    {11051, 11051, 4232}, {11055, 11055, 4242}, {11062, 11062, 4224}, {11063, 11063, 4232},
    {11064, 11064, 4234}, {11065, 11065, 4236}, {11066, 11066, 4243}, {11067, 11067, 4254},
    {11068, 11068, 4098}, {11071, 11071, 4097}, {11075, 11075, 4310}, {11077, 11077, 4244},
    {11078, 11078, 4258}, {11079, 11079, 4254}, {11096, 11112, 4235}, {11144, 11144, 4227},
};

constexpr std::array<int16_t, 163> BuildDiagTable()
{
    std::array<int16_t, 163> t{};
    // Diagnostics without a row keep -1, which VysSetError returns as it stands; 4128 is one of
    // these.
    for (auto &v : t) v = -1;
    for (const auto &r : DiagRows)
        for (int d = r.First; d <= r.Last; ++d) t[d - VYS_DIAG_BASE] = static_cast<int16_t>(r.Code);
    return t;
}

constexpr std::array<uint8_t, 160> BuildCodeTable()
{
    std::array<uint8_t, 160> t{};   // unlisted codes give 4096
    // The row for 11096 to 11112, for example, writes 139 into entries 96 to 112, and adding 4096
    // back gives 4235.
    for (const auto &r : CodeRows)
        for (int c = r.First; c <= r.Last; ++c) t[c - VYS_ECODEBASE] = static_cast<uint8_t>(r.Diag - VYS_DIAG_BASE);
    return t;
}

} // namespace

// Both tables are built at compile time, so they can be used even while other static objects are
// being initialized.
constinit const std::array<int16_t, 163> QuandelVysErrorMapTable = BuildDiagTable();
constinit const std::array<uint8_t, 160> VysQuandelErrorMapTable = BuildCodeTable();

// Pins one listed and one unlisted entry of each table, so that a wrong base or fill value stops
// the build.
static_assert(BuildDiagTable()[4105 - 4096] == 2047 && BuildDiagTable()[4128 - 4096] == -1);
static_assert(BuildCodeTable()[11075 - 11000] + 4096 == 4310 && BuildCodeTable()[0] == 0);

// Works in both directions: 4123 gives 2030 and 11075 gives 4310. Zero means no error and stays
// zero. A number outside both ranges, such as 2037, gives -1, the same as a diagnostic without a
// row.
int VysSetError(int ErrorNumber)
{
    if (ErrorNumber == 0) return 0;
    int result;
    if (ErrorNumber >= VYS_DIAG_BASE && ErrorNumber <= VYS_DIAG_LAST) {
        VysTxtTrc("VysSetError", "Converting Quandel Error");
        result = QuandelVysErrorMapTable[ErrorNumber - VYS_DIAG_BASE];
    } else if (ErrorNumber >= VYS_ECODEBASE && ErrorNumber <= VYS_ECODELAST) {
        VysTxtTrc("VysSetError", "Converting Qwj Error");
        result = VYS_DIAG_BASE + VysQuandelErrorMapTable[ErrorNumber - VYS_ECODEBASE];
    } else {
        VysTxtTrc("VysSetError", "Unknown Error");
        result = -1;
    }
    VysTxtTrcF("VysSetError", "Error argument = %d result = %d", ErrorNumber, result);
    return result;
}

// Leaves the failure text in String, which must hold VYS_RECORD_LEN bytes, and traces the exit
// that matches the entry in VysError.
static int ErrorResult(const char *Text, int Code, char *String, int *ErrorLength)
{
    snprintf(String, VYS_RECORD_LEN, "%s", Text);
    *ErrorLength = static_cast<int>(strlen(String));
    VysEETrc("VysError", VYS_EXIT);
    return Code;
}

int VysError(int ErrorNumber, char *String, int *ErrorLength)
{
    VysEETrc("VysError", VYS_ENTRY);
    String[0] = '\0';
    *ErrorLength = 0;
    // Code 11075 selects file 11 and record index 74, because the records count from 0 while the
    // codes in a file start at 1. Negative numbers end in the default case.
    int module = ErrorNumber / 1000;
    FILE *fp;
    switch (module) {
    case 2: fp = VysOpenRfcErrFile(); break;
    case 5: fp = VysOpenRlcErrFile(); break;
    case 11: fp = VysOpenErrFile(); break;
    default: return ErrorResult("error number out of range", VYS_EERRRANGE, String, ErrorLength);
    }
    if (fp == nullptr) return ErrorResult("Could not open error file", VYS_EERRFILE, String, ErrorLength);

    long index = static_cast<long>(ErrorNumber) - 1000L * module - 1;
    // The record is read straight into String; on failure ErrorResult overwrites whatever was left
    // there.
    switch (VysReadRecord(fp, index, String)) {
    case VYS_REC_OK:
        *ErrorLength = static_cast<int>(strlen(String));
        VysEETrc("VysError", VYS_EXIT);
        return VYS_OK;
    case VYS_REC_SEEK: {
        char text[VYS_RECORD_LEN];
        // The number appears in hexadecimal, so 11075 reads as 0x2b43.
        snprintf(text, sizeof text, "No message for error number 0x%x", static_cast<unsigned>(ErrorNumber));
        return ErrorResult(text, VYS_EERRSEEK, String, ErrorLength);
    }
    case VYS_REC_READ: return ErrorResult("Failed to read message from file", VYS_EERRREAD, String, ErrorLength);
    case VYS_REC_NONUMBER: return ErrorResult("Failed to read error number", VYS_EERRRANGE, String, ErrorLength);
    default: return ErrorResult("Failed to read error message", VYS_EERRREAD, String, ErrorLength);
    }
}
