// ftcli: get and put between a remote record file (iox) and a local
// directory (the local record-file layer), the remote file and item
// operations, and the reporting shared by every command.
#include "ftcli.h"

#include "iox.h"
#include "rlc_local.h"
#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_rf.h"
#include "vys_settings.h"

#include <cstring>
#include <string>

namespace {


// QWJ_ALLOWFORCE_BIN, read once at the first get: not 0 lets bin force gets binary.
int ForceBin()
{
    static const int force = VysEnvFlag("QWJ_ALLOWFORCE_BIN", 0);
    return force;
}

// A remote id the local layer may see: one path component of at most RLC_ID_LEN characters.
bool LocalIdOk(const std::string &Id) { return Id.size() <= RLC_ID_LEN && RfItemIdOk(Id.data(), Id.size()); }

// Arguments of get and put: [DICT] file item, missing parts asked for, then
// the local directory. 0, or -1 after a failure was shown.
int TransferArgs(ftcli_words *W, ftcli_settings *S, std::string *Remote, std::string *Item, std::string *Local)
{
    ftcli_words w = *W;
    for (;;) {
        int dict = FtIsDict(w.w[1]);
        int n = FtCount(&w, 1);
        if (!FtArgsOk(&w, dict ? 3 : 2, S)) return -1;
        if (n == (dict ? 3 : 2)) break;
        std::string prompt = FtMsg(MSG_ASK_REMOTE);
        if (n > 0) {
            FtNotice(dict && n == 1 ? MSG_ASK_DICT_FILE : MSG_ASK_ITEM);
            for (int i = 1; i <= n; i++) prompt += std::string(w.w[i]) + " ";
        }
        if (FtAsk(prompt.c_str(), &w, n + 1, FT_LINE_PLAIN) != 0) {
            printf("\n");
            return -1;
        }
    }
    int dict = FtIsDict(w.w[1]);
    *Remote = dict ? std::string(FtcliDictWord) + " " + w.w[2] : std::string(w.w[1]);
    *Item = w.w[dict ? 3 : 2];

    ftcli_words l;
    FtSplit("", &l, 0);
    for (;;) {
        int n = FtCount(&l, 0);
        if (n == 1 && !FtIsDict(l.w[0])) {
            *Local = l.w[0];
            return 0;
        }
        if (n == 2 && FtIsDict(l.w[0])) {
            *Local = std::string(FtcliDictWord) + " " + l.w[1];
            return 0;
        }
        std::string prompt = FtMsg(MSG_ASK_LOCAL);
        int first = 0;
        if (n == 1) {   // DICT alone
            FtNotice(MSG_ASK_DICT_LOCAL);
            prompt += std::string(l.w[0]) + " ";
            first = 1;
        } else if (n > 1) {
            FtNotice(MSG_ARGS);
        }
        if (FtAsk(prompt.c_str(), &l, first, FT_LINE_PLAIN) != 0) return -1;
    }
}

// Closes the local directory and the remote file of a failed transfer.
void CloseBoth(long Ref)
{
    (void)DACloseFile();
    (void)RfcClose(Ref);
}

// The end of a transfer: both closed, a close failure shown. 0 or -1.
int CloseTransfer(long Ref, ftcli_settings *S)
{
    int lrc = DACloseFile();
    int rrc = RfcClose(Ref);
    if (lrc != 0) FtcliError(lrc);
    if (rrc != 0) FtcliReport(rrc, S);
    return lrc == 0 && rrc == 0 ? 0 : -1;
}

// Opens both sides of a transfer: the local directory (update = overwrite),
// then the remote file (read-only with overwrite off). 0 or -1.
int OpenBoth(const char *Remote, const char *Local, ftcli_settings *S, long *Ref)
{
    int lref = 0;
    int rc = DAOpenFile(S->overwrite, Local, &lref);
    if (rc != 0) {
        FtcliError(rc);
        return -1;
    }
    if (!S->overwrite) RfcSetFileOptions(4);
    if ((rc = RfcOpenFile(Remote, Ref)) != 0) {
        (void)DACloseFile();
        FtcliReport(rc, S);
        return -1;
    }
    return 0;
}

struct get_result {
    int Remote;     // 0 or the iox failure
    int Local;      // 0 or the local layer's failure
};

// Reads remote item Id in pieces of the transfer buffer and writes it to
// the local item of the same id. A local failure does not stop the reading:
// the pieces are read to their end.
get_result GetItem(long Ref, const std::string &Id, ftcli_settings *S)
{
    static char buf[FT_XFER_BUF];
    int len = 0;
    int rc = RfcRead(Ref, Id.data(), static_cast<int>(Id.size()), buf, sizeof buf, &len);
    if (rc != 0 && rc != RFC_EMOREDATA) return {rc, 0};
    short type = 0, date = 0;
    RfcGetHeader(&type, &date);
    int binary = type == RF_TYPE_BINARY || (ForceBin() && S->bin);
    if (rc == 0) return {0, DAWriteItem(binary, 0, Id.c_str(), buf, len)};
    int local = DAWriteItem(binary, 1, Id.c_str(), buf, sizeof buf);
    for (;;) {
        rc = RfcReadRest(Ref, buf, sizeof buf, &len);
        if (rc != 0 && rc != RFC_EMOREDATA) return {rc, local};
        int more = rc == RFC_EMOREDATA;
        if (local == 0) local = DAWriteItem(binary, more, Id.c_str(), buf, len);
        if (!more) return {0, local};
    }
}

// The reports of a "*" transfer: a new line first unless the previous item
// was itself reported.
struct star_count {
    int Transferred = 0;
    int Tried = 0;
    bool LastReported = false;

    void Done()
    {
        printf("*");
        fflush(stdout);
        Transferred++;
        LastReported = false;
    }
    void Report(const char *Id, int Message)
    {
        if (!LastReported) printf("\n");
        printf("%s [%s]\n", Id, FtMsg(Message));
        LastReported = true;
    }
    void Summary()
    {
        if (!LastReported) printf("\n");
        printf("[%d %s %d %s]", Transferred, FtMsg(MSG_OUT_OF), Tried, FtMsg(MSG_TRANSFERRED));
    }
};

int GetAll(long Ref, ftcli_settings *S)
{
    rlc_list *list = nullptr;
    int rc = RlcMakeList(Ref, &list);
    if (rc != 0) {
        CloseBoth(Ref);
        FtcliReport(rc, S);
        return -1;
    }
    star_count n;
    for (;;) {
        char idbuf[FT_LIST_ID];
        int idlen = 0;
        rc = RlcNext(list, idbuf, sizeof idbuf, &idlen);
        if (rc == RLC_EENDOFLIST) break;
        get_result r = {rc, 0};
        std::string id(idbuf, rc == 0 ? static_cast<size_t>(idlen) : 0);
        if (rc == 0) {
            n.Tried++;
            if (!LocalIdOk(id)) {
                n.Report(id.c_str(), MSG_LOCAL_DENIED);
                continue;
            }
            r = GetItem(Ref, id, S);
        }
        if (r.Remote == RFC_EDENIED) {
            CheckFatal(r.Remote, S);
            n.Report(id.c_str(), MSG_REMOTE_DENIED);
            continue;
        }
        if (r.Remote != 0) {
            CheckFatal(r.Remote, S);
            (void)RlcCloseList(list);
            CloseBoth(Ref);
            char text[FT_MSG_LEN];
            (void)VycError(r.Remote, text);
            printf("[%s]\n", text);
            return -1;
        }
        if (r.Local == 0) {
            n.Done();
        } else if (r.Local == DA_ENOUPDATE || r.Local == DA_EDENIED) {
            n.Report(id.c_str(), r.Local == DA_ENOUPDATE ? MSG_EXISTS : MSG_LOCAL_DENIED);
        } else {
            (void)RlcCloseList(list);
            CloseBoth(Ref);
            FtcliError(r.Local);
            return -1;
        }
    }
    (void)RlcCloseList(list);
    n.Summary();
    return 0;
}

// Writes one local item to the remote file; the header says binary with bin on.
int PutItem(long Ref, const char *Id, const char *Data, int Len, ftcli_settings *S)
{
    RfcSetHeader(S->bin ? RF_TYPE_BINARY : RF_TYPE_TEXT);
    return RfcWriteUnlock(Ref, Id, static_cast<int>(strlen(Id)), Data, Len);
}

int PutAll(long Ref, ftcli_settings *S)
{
    int others = 0;
    int rc = DAGenItemIdList(&others);
    if (rc != 0) {
        CloseBoth(Ref);
        FtcliError(rc);
        return -1;
    }
    star_count n;
    char *id = nullptr;
    while (DAReadItemIdList(&id) == 0) {
        n.Tried++;
        char *data = nullptr;
        int len = 0;
        if ((rc = DAReadItem(S->bin, id, &data, &len)) != 0) {
            if (rc == DA_EDENIED) {
                n.Report(id, MSG_LOCAL_DENIED);
                continue;
            }
            CloseBoth(Ref);
            FtcliError(rc);
            return -1;
        }
        rc = PutItem(Ref, id, data, len, S);
        if (rc == 0) {
            n.Done();
        } else if (rc == RFC_ENOUPDATE || rc == RFC_EDENIED) {
            n.Report(id, rc == RFC_ENOUPDATE ? MSG_EXISTS : MSG_REMOTE_DENIED);
        } else {
            CloseBoth(Ref);
            FtcliReport(rc, S);
            return -1;
        }
    }
    n.Summary();
    return 0;
}

// A single item: gets it, refusing an existing local item with overwrite off
// without reading the remote one. 0, or -1 with both sides closed.
int GetOne(long Ref, const char *Item, ftcli_settings *S)
{
    std::string id = Item;
    int local = LocalIdOk(id) ? 0 : int{DA_EDENIED};
    if (local == 0 && !S->overwrite) {
        char *data = nullptr;
        int len = 0;
        if (DAReadItem(1, id.c_str(), &data, &len) != DA_ENOITEM) local = DA_ENOUPDATE;
    }
    get_result r = {0, local};
    if (local == 0) r = GetItem(Ref, id, S);
    if (r.Remote != 0 || r.Local != 0) {
        CloseBoth(Ref);
        if (r.Remote != 0)
            FtcliReport(r.Remote, S);
        else
            FtcliError(r.Local);
        return -1;
    }
    printf("*\n[%d %s]", 1, FtMsg(MSG_TRANSFERRED));
    return 0;
}

int PutOne(long Ref, const char *Item, ftcli_settings *S)
{
    char *data = nullptr;
    int len = 0;
    int rc = DAReadItem(S->bin, Item, &data, &len);
    if (rc != 0) {
        CloseBoth(Ref);
        FtcliError(rc);
        return -1;
    }
    if ((rc = PutItem(Ref, Item, data, len, S)) != 0) {
        CloseBoth(Ref);
        FtcliReport(rc, S);
        return -1;
    }
    printf("*\n[%d %s]", 1, FtMsg(MSG_TRANSFERRED));
    return 0;
}

// One transfer: both sides opened, the item or every item ("*") moved,
// both closed. 0 or -1.
int Transfer(const char *Remote, const char *Item, const char *Local, ftcli_settings *S,
             int (*All)(long, ftcli_settings *), int (*One)(long, const char *, ftcli_settings *))
{
    long ref = 0;
    if (OpenBoth(Remote, Local, S, &ref) != 0) return -1;
    int rc = strcmp(Item, "*") == 0 ? All(ref, S) : One(ref, Item, S);
    return rc != 0 ? -1 : CloseTransfer(ref, S);
}

} // namespace

// ---- reporting ----------------------------------------------------------------------

void FtcliError(int Code)
{
    int m = Code >= DA_ENOITEM && Code <= DA_EDENIED ? Code - int{DA_ENOITEM} + int{MSG_LOCAL_BASE} : int{MSG_LOCAL_OTHER};
    FtNotice(m);
}

void FtcliForget(ftcli_settings *S)
{
    S->connected = 0;
    explicit_bzero(S->system, sizeof S->system);
    explicit_bzero(S->user, sizeof S->user);
    explicit_bzero(S->account, sizeof S->account);
}

void CheckFatal(int Code, ftcli_settings *S)
{
    static const int gone[] = {VYS_EBADHANDLE, VYS_EQUALLONG, VYS_EFATAL,  VYS_EROUTESTAT, VYS_EINCLUDEDEPTH,
                               VYS_EALLOC,     VYS_EPEERGONE, VYS_ESEND,   VYS_ERECEIVE,   VYS_ESNDDIS,
                               VYS_ERCVREL,    VYS_ELOOK};
    for (int g : gone) {
        if (g != Code) continue;
        // The handle is freed even with the transport gone, so a later connect works.
        (void)RfcDisconnect();
        FtcliForget(S);
        return;
    }
}

void FtcliReport(int Code, ftcli_settings *S)
{
    char text[FT_MSG_LEN];
    (void)VycError(Code, text);
    printf("[%s]\n", text);
    CheckFatal(Code, S);
}

// ---- transfers --------------------------------------------------------------------

int GetTransfer(const char *Remote, const char *Item, const char *Local, ftcli_settings *S)
{
    return Transfer(Remote, Item, Local, S, GetAll, GetOne);
}

int PutTransfer(const char *Remote, const char *Item, const char *Local, ftcli_settings *S)
{
    return Transfer(Remote, Item, Local, S, PutAll, PutOne);
}

int FtcliGet(ftcli_words *W, ftcli_settings *S)
{
    std::string remote, item, local;
    if (TransferArgs(W, S, &remote, &item, &local) != 0) return FT_EGET;
    if (GetTransfer(remote.c_str(), item.c_str(), local.c_str(), S) != 0) return FT_EGET;
    printf("\n");
    return FT_OK;
}

int FtcliPut(ftcli_words *W, ftcli_settings *S)
{
    std::string remote, item, local;
    if (TransferArgs(W, S, &remote, &item, &local) != 0) return FT_EPUT;
    if (PutTransfer(remote.c_str(), item.c_str(), local.c_str(), S) != 0) return FT_EPUT;
    printf("\n");
    return FT_OK;
}

// ---- remote file and item operations ----------------------------------------------------

int RemCreateFile(const char *Name, const char *Modulo, ftcli_settings *S)
{
    std::string sizes = std::string(Modulo) + ",1";
    int rc = RfcCreateFile('*', 0x10, Name, sizes.c_str());
    if (rc == 0) return 0;
    FtcliReport(rc, S);
    return -1;
}

int RemDeleteFile(const char *Name, ftcli_settings *S)
{
    int rc = RfcDeleteFile(Name);
    if (rc == 0) return 0;
    FtcliReport(rc, S);
    return -1;
}

int RemDeleteItem(const char *File, const char *Item, ftcli_settings *S)
{
    if (!S->overwrite) RfcSetFileOptions(4);
    long ref = 0;
    int rc = RfcOpenFile(File, &ref);
    if (rc != 0) {
        FtcliReport(rc, S);
        return -1;
    }
    if ((rc = RfcDelete(ref, Item, static_cast<int>(strlen(Item)))) != 0) {
        (void)RfcClose(ref);
        FtcliReport(rc, S);
        return -1;
    }
    if ((rc = RfcClose(ref)) != 0) {
        FtcliReport(rc, S);
        return -1;
    }
    return 0;
}

int RemDeleteAllItems(const char *File, ftcli_settings *S)
{
    int rc = RfcClearFile(File);
    if (rc == 0) return 0;
    FtcliReport(rc, S);
    return -1;
}
