// iox: the file calls.
#include "iox.h"
#include "iox_state.h"

#include "vys_codes.h"
#include "vys_servs.h"
#include "vys_trace.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Turns file-level calls into requests: a call builds a qualifier and a data part, hands them to
// IoxRequest and returns its result code. The option setters send nothing; they store values in
// the shared Iox state, so they must run before the open or create that is to use them. Once a
// reply has arrived, requests other than create reset the open options, even if the result is an
// error. Create uses up the stored lock codes instead.
const char DictPrefix[] = "DICT ";

const char *OrEmpty(const char *s) { return s ? s : ""; }

// Request with a file name as data and an empty reply expected.
int NameRequest(uint16_t Function, const uint8_t *Qual, size_t QualLen, const char *Name, int ResetOptions)
{
    // The reset hangs on Arrived, not on rc: a request that got no reply leaves the open options
    // in place for another try.
    iox_reply r;
    Name = OrEmpty(Name);
    int rc = IoxRequest(Function, 0, Qual, QualLen, Name, strlen(Name), &r, nullptr, 0);
    if (ResetOptions && r.Arrived) IoxResetOpenOptions();
    return rc;
}

// Lock codes as sent: at most IOX_LOCKS_MAX characters, commas as value marks.
void SetLocks(const char *In, char (&Out)[IOX_LOCKS_LEN])
{
    // A null In gives an empty string, and longer input is cut without an error. "a,b" becomes a,
    // RF_VM, b. The stop at IOX_LOCKS_MAX leaves room for the terminator.
    size_t i = 0;
    for (; In && In[i] && i < IOX_LOCKS_MAX; i++) Out[i] = In[i] == ',' ? static_cast<char>(RF_VM) : In[i];
    Out[i] = '\0';
}

} // namespace

int RfcOpenFile(const char *Name, long *Ref)
{
    VysTraceScope t("RfcOpenFile");
    Name = OrEmpty(Name);
    // With DictMode set, "SALES" is sent as "DICT SALES"; the caller's own string stays as it was.
    std::string name = Iox.DictMode ? std::string(DictPrefix) + Name : std::string(Name);
    uint8_t q[sizeof(rf_open_qual)];
    msg_out o = OutInit(q, sizeof q);
    // A qualifier that does not fit ends the call before anything is sent, so the options stay
    // set.
    if (RfPutOpenQual(&o, Iox.FileMode) != 0) return VYS_EQUALLONG;
    iox_reply r;
    int rc = IoxRequest(RF_OPEN, 0, q, sizeof q, name.data(), name.size(), &r, nullptr, 0);
    // Ref is written whenever a reply came, so the caller must test the result before using it.
    // Without a reply Ref keeps its old value.
    if (r.Arrived) {
        *Ref = r.Reference;
        IoxResetOpenOptions();
    }
    return rc;
}

int RfcClose(long Ref)
{
    VysTraceScope t("RfcClose");
    // Messages still waiting (the rest of an item nobody fetched) go first:
    // a known rest is waited for, then whatever else is there.
    if (int drc = IoxDropRest(); drc != 0) return drc;
    // Static, so calls share this one buffer; the bytes that land in it are thrown away.
    static uchar drain[IOX_DRAIN_BUF];
    int got = 0;
    // Whole messages and pieces of longer ones both keep the loop going. Another code ends it and
    // is not reported, since it just means that nothing more can be fetched. Each message drained
    // costs a second of sleep.
    for (int rc = VysReceive(Iox.Shandle.Handle, drain, sizeof drain, &got); rc == 0 || rc == VYS_EMOREDATA;
         rc = VysReceive(Iox.Shandle.Handle, drain, sizeof drain, &got))
        sleep(1);
    iox_reply r;
    int rc = IoxRequest(RF_CLOSE, Ref, nullptr, 0, nullptr, 0, &r, nullptr, 0);
    if (r.Arrived) IoxResetOpenOptions();
    return rc;
}

int RfcCreateFile(char Type, int Flags, const char *Name, const char *Sizes)
{
    VysTraceScope t("RfcCreateFile");
    Name = OrEmpty(Name);
    // Local copies are taken because the stored codes are cleared at once, while the qualifier is
    // built from them further down.
    char retrievals[IOX_LOCKS_LEN], updates[IOX_LOCKS_LEN];
    memcpy(retrievals, Iox.Retrievals, sizeof retrievals);
    memcpy(updates, Iox.Updates, sizeof updates);
    Iox.Retrievals[0] = Iox.Updates[0] = '\0';   // used up whatever the outcome

    uint8_t flag = (Flags & 0x08) ? 0x00 : RF_CREATE_FLAG;
    rf_create c = {.Type = static_cast<uint8_t>(Type),
                   .Flag = flag,
                   .DictModulo = nullptr,
                   .DictSep = nullptr,
                   .DataModulo = nullptr,
                   .DataSep = nullptr,
                   .Retrievals = nullptr,
                   .Updates = nullptr};
    // These strings live outside the branches because c keeps pointers into them until
    // RfPutCreateQual has run.
    std::string modulo, separation;
    // For another Type the byte goes out as given, and sizes and lock codes are left null. The
    // same nulls go out for '*' without the 0x10 flag.
    if (Type == '*') {
        c.Type = RF_CREATE_TYPE;
        if (Flags & 0x10) {
            std::string sizes = Sizes ? Sizes : "";
            // "7,2" gives modulo "7" and separation "2"; "7" alone gives separation "". The split
            // is at the first comma, so "7,2,3" gives separation "2,3".
            size_t comma = sizes.find(',');
            modulo = sizes.substr(0, comma);
            separation = comma == std::string::npos ? "" : sizes.substr(comma + 1);
            c.Retrievals = retrievals;
            c.Updates = updates;
            // The comma is tested first, so "DICT A,B" counts as a data section in spite of its
            // prefix.
            if (strchr(Name, ',')) {   // a data section: file name, comma, section name
                c.DataModulo = modulo.c_str();
                c.DataSep = separation.c_str();
            } else if (strncmp(Name, DictPrefix, strlen(DictPrefix)) == 0 || (Flags & 0x02)) {
                c.DictModulo = modulo.c_str();
                c.DictSep = separation.c_str();
            } else {
                // An empty name is refused just in this branch, and the stored lock codes are gone
                // by then.
                if (!*Name) return RFC_EBADNAME;
                c.DictModulo = "1";   // a dictionary of modulo 1 and separation 1 with the data section
                c.DictSep = "1";
                c.DataModulo = modulo.c_str();
                c.DataSep = separation.c_str();
            }
        }
    }
    uint8_t q[RF_MAX_QUAL];
    msg_out o = OutInit(q, sizeof q);
    if (RfPutCreateQual(&o, &c) != 0) return VYS_EQUALLONG;
    return NameRequest(RF_CREATE_FILE, q, static_cast<size_t>(o.pos - q), Name, 0);
}

int RfcDeleteFile(const char *Name)
{
    VysTraceScope t("RfcDeleteFile");
    return NameRequest(RF_DELETE_FILE, nullptr, 0, Name, 1);
}

int RfcClearFile(const char *Name)
{
    VysTraceScope t("RfcClearFile");
    return NameRequest(RF_CLEAR_FILE, nullptr, 0, Name, 1);
}

int RfcClear(long Ref)
{
    VysTraceScope t("RfcClear");
    iox_reply r;
    int rc = IoxRequest(RF_CLEAR, Ref, nullptr, 0, nullptr, 0, &r, nullptr, 0);
    if (r.Arrived) IoxResetOpenOptions();
    return rc;
}

int RfcRenameFile(const char *OldName, const char *NewName)
{
    VysTraceScope t("RfcRenameFile");
    OldName = OrEmpty(OldName);
    NewName = OrEmpty(NewName);
    const char *oldComma = strchr(OldName, ',');
    const char *newComma = strchr(NewName, ',');
    const char *newPart = NewName;
    if (oldComma) {
        // A section is renamed within its file: the file parts must be equal.
        size_t fileLen = static_cast<size_t>(oldComma - OldName);
        // The lengths are compared before the bytes, so memcmp cannot run past the end of NewName.
        // A section cannot move to another file, nor can a name gain or lose its section part.
        if (!newComma || static_cast<size_t>(newComma - NewName) != fileLen || memcmp(OldName, NewName, fileLen) != 0)
            return RFC_EBADNAME;
        newPart = newComma + 1;
    } else if (newComma) {
        return RFC_EBADNAME;
    }
    // Renaming "A,B" to "A,C" sends "A,B", RF_AM, "C"; renaming "A" to "B" sends "A", RF_AM, "B".
    std::string data(OldName);
    data.push_back(static_cast<char>(RF_AM));
    data.append(newPart);
    const uint8_t q[] = {'R'};
    iox_reply r;
    int rc = IoxRequest(RF_RENAME_FILE, 0, q, sizeof q, data.data(), data.size(), &r, nullptr, 0);
    if (r.Arrived) IoxResetOpenOptions();
    return rc;
}

void RfcSetFileOptions(int Options)
{
    VysTraceScope t("RfcSetFileOptions");
    // DictMode follows bit 0x02 on each call, but bit 0x04 can just take the update bit away: a
    // later call without 0x04 does not put it back.
    Iox.DictMode = (Options & 0x02) ? 1 : 0;
    if (Options & 0x04) Iox.FileMode &= static_cast<uint8_t>(~RF_OPEN_UPDATE);
}

void RfcSetRetUpdLocks(const char *Retrievals, const char *Updates)
{
    VysTraceScope t("RfcSetRetUpdLocks");
    // Both lists are replaced together, so passing null for one of them clears it.
    SetLocks(Retrievals, Iox.Retrievals);
    SetLocks(Updates, Iox.Updates);
}
