// outprint: the LPR handler (row 5). During a job the mapped data is spooled
// into a data file beside a control file (the Temp row is the "transport");
// at the end of each job both go to the line printer daemon from a reserved
// port by the receive-job exchange of RFC 1179, and are removed. With an
// input pipe every job end the spooler signals (or an idle time) sends the
// job collected so far and starts new spool files.
//
//   02 queue LF                          answer 00
//   03 size SP dfA<nnn><host> LF          answer 00, the bytes, 00, answer 00
//   02 size SP cfA<nnn><host> LF          answer 00, the bytes, 00, answer 00
#include "op_state.h"

#include "vys_codes.h"
#include "vys_settings.h"
#include "vys_trace.h"
#include "vys_utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

// The transport to the line printer daemon. It is kept apart from Tpi, which points to the Temp
// row while a job is being spooled.
const transport_funcs *LprServer = &Sock;

namespace {

// EOJPAUSE_UNREAD means that the environment has not been looked at yet, EOJPAUSE_UNSET that it
// was and gave no pause; values from 0 up are milliseconds.
enum { LPR_DIR = 80, LPR_JOBNAME = 79, EOJPAUSE_UNREAD = -2, EOJPAUSE_UNSET = -1 };

// Ends in "/" at all times, so that TempConnect can append a file name directly.
char LocalDir[LPR_DIR] = "/tmp/";
VYSBOOL LprBanner = True;
// The spool names of the current job. An empty name means that there is nothing to remove, so a
// name may stay here only while the file is ours to delete.
char Cfname[OP_PATH];
char Dfname[OP_PATH];
// The open data file, or null. Whoever closes it also clears it, so that it is not closed twice.
FILE *Dfd;
// Bytes read from the pipe since the last job end. Zero tells LprPreSend that there is no job to
// send.
int TotalDataLength;
int EOJPause = EOJPAUSE_UNREAD;

// A control-file value: every control byte becomes "_", so that no value
// can end its line and add another.
std::string Value(const char *Text)
{
    std::string v(Text);
    for (char &c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    return v;
}

// Creates a spool file that did not exist: never opens an existing name or
// follows a link. The descriptor, or -1.
int CreateSpool(const char *Path)
{
    return open(Path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void NodeName(char *Out, size_t Size)
{
    // If uname fails, the host part is empty and the spool names end after the number, as in
    // dfA007.
    struct utsname u{};
    if (uname(&u) != 0) u.nodename[0] = '\0';
    snprintf(Out, Size, "%s", u.nodename);
}

void ClockText(time_t T, char *Out, size_t Size)
{
    struct tm tm{};
    localtime_r(&T, &tm);
    snprintf(Out, Size, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// LprPreConnect installs this as OpWrapUpHook. After a normal end the names are already empty and
// both deletes do nothing, so it may run then too.
void RemoveSpoolFiles()
{
    if (Dfd != nullptr) {
        fclose(Dfd);
        Dfd = nullptr;
    }
    LprDeleteFile("LprWrapUp", Dfname);
    LprDeleteFile("LprWrapUp", Cfname);
}

} // namespace

// Returns the handler to its starting state. An open data file is closed, but the names are merely
// forgotten: files still on disk stay there.
void LprReset()
{
    snprintf(LocalDir, sizeof LocalDir, "/tmp/");
    LprBanner = True;
    if (Dfd != nullptr) fclose(Dfd);
    Dfd = nullptr;
    Cfname[0] = Dfname[0] = '\0';
    TotalDataLength = 0;
    EOJPause = EOJPAUSE_UNREAD;
    LprServer = &Sock;
}

// Gives the live buffer and not a copy, so the text becomes empty once the file has been deleted.
const char *LprSpoolName(int Which) { return Which == 0 ? Cfname : Dfname; }

// Takes a spool directory and the banner switch in either order: "/var/spool" and "B" give
// "/var/spool/" and no banner. The defaults are restored first, because this runs again for each
// new job and must not inherit old values. If both words are directories, the second one counts.
int ParseDirBan(const char *Arg1, const char *Arg2)
{
    snprintf(LocalDir, sizeof LocalDir, "/tmp/");
    LprBanner = True;
    for (const char *w : {Arg1, Arg2}) {
        if (w == nullptr) continue;
        if (strcmp(w, "B") == 0 || strcmp(w, "b") == 0) {
            LprBanner = False;
            continue;
        }
        // A word of 78 characters, its "/" and the terminator just fill the 80 bytes. One of 79 is
        // refused, since cutting it would name another directory.
        if (strlen(w) + 1 >= sizeof LocalDir) {   // the word and its "/"
            VYS_DBG_ERR('a', "Spool directory too long: %s\n", w);
            return -1;
        }
        snprintf(LocalDir, sizeof LocalDir, "%s/", w);
    }
    return 0;
}

// A failed unlink is reported but still gives 0, so that the cleanup goes on. The name is emptied
// in either case, which makes a second call harmless and means that callers must use the name
// before this.
int LprDeleteFile(const char *ID, char *Name)
{
    VYS_DBG_ENTER('f');
    if (Name[0] != '\0') {
        if (unlink(Name) != 0) OP_REPORT('f', "%s: Could not delete file '%s', errno=%d", ID, Name, errno);
        Name[0] = '\0';
    }
    VYS_DBG_RETURN('f', 0);
}

// Draws the next job number, 0 to 999, and stores its successor under the same lock, so that runs
// at the same time do not draw the same one. A file holding 007 gives 7 and then holds 008; 999 is
// followed by 000.
int GetSeqNo(int *SeqNo)
{
    VYS_DBG_ENTER('>');
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/bin/OUTPRINT_LPR_SEQNO", VysJxRoot(nullptr));
    // Created when missing, never truncated: the lock guards the contents.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        OP_REPORT('>', "%s: Failed to open sequence number file '%s', errno=%d.", "GetSeqNo", path, errno);
        VYS_DBG_RETURN('>', -1);
    }
    // Waits until another holder lets go. The lock starts at the file offset, and pread and pwrite
    // do not move that offset, so the unlock calls below cover the same range. Plain read or write
    // calls here would break this.
    if (lockf(fd, F_LOCK, 0) != 0) {
        OP_REPORT('>', "%s: Could not lock sequence number file '%s', errno=%d.", "GetSeqNo", path, errno);
        close(fd);
        VYS_DBG_RETURN('>', -1);
    }
    char buf[32] = "";
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    // An empty file has just been created: it gets 000, and the first job takes number 0. If that
    // write fails, n becomes -1 and the call ends as a failed read.
    if (n == 0) {
        if (pwrite(fd, "000\n", 4, 0) != 4) n = -1;
        snprintf(buf, sizeof buf, "000\n");
    }
    char *end = nullptr;
    // When no digits are found, strtol leaves end at buf, and the test below refuses the file
    // instead of taking it as number 0.
    long v = n >= 0 ? strtol(buf, &end, 10) : 0;
    if (n < 0 || end == buf) {
        OP_REPORT('>', "%s: Could not read sequence number file '%s', errno=%d.", "GetSeqNo", path, errno);
        lockf(fd, F_ULOCK, 0);
        close(fd);
        VYS_DBG_RETURN('>', -1);
    }
    // Brings whatever number is stored into 0 to 999, also a negative one, for which % gives a
    // negative rest: -1 becomes 999, and 1234 becomes 234.
    const int seq = static_cast<int>((v % 1000 + 1000) % 1000);
    char next[8];
    snprintf(next, sizeof next, "%03d\n", (seq + 1) % 1000);
    // Four bytes are overwritten and the rest is cut off, so longer old contents leave no digits
    // behind. A failure is reported but does not stop the job, which goes on with the number
    // already drawn.
    if (pwrite(fd, next, 4, 0) != 4 || ftruncate(fd, 4) != 0 || fsync(fd) != 0)
        OP_REPORT('>', "%s: Could not write sequence number file '%s', errno=%d.", "GetSeqNo", path, errno);
    lockf(fd, F_ULOCK, 0);
    close(fd);
    *SeqNo = seq;
    VYS_DBG_RETURN('>', 0);
}

// ---- The Temp row: spool files ----------------------------------------------------------

int TempConnect(uchar *, uchar *, uchar *, int *, int *, int *, GETADDR, int, uchar *)
{
    VYS_DBG_ENTER(':');
    // Stands until TempSend writes the first bytes, so that LprPostDiscon sends nothing for a job
    // without data.
    Outprint.Flags |= OPF_NOSPOOL;
    if (Outprint.NetInfoPtr[1] == nullptr) {
        OP_REPORT(':', "%s: Remote printer not specified.", "TempConnect");
        VYS_DBG_RETURN(':', -1);
    }
    char job[LPR_JOBNAME + 1] = "stdin";
    if (Outprint.Flags & OPF_FILE) {
        const char *slash = strrchr(Outprint.PrintFile, '/');
        snprintf(job, sizeof job, "%.79s", slash != nullptr ? slash + 1 : Outprint.PrintFile);
    }
    char host[sizeof(utsname::nodename)];
    NodeName(host, sizeof host);
    int seq = 0;
    if (int rc = GetSeqNo(&seq); rc != 0) {
        OP_REPORT(':', "%s: Could not get sequence number, RetCode=%d.", "TempConnect", rc);
        VYS_DBG_RETURN(':', -1);
    }
    char dname[sizeof host + 8];
    snprintf(dname, sizeof dname, "dfA%03d%s", seq, host);
    // With number 7, host "alpha" and the default directory the files are /tmp/cfA007alpha and
    // /tmp/dfA007alpha. The control file names the data file without its directory, just as
    // TransmitFile announces it to the server.
    snprintf(Cfname, sizeof Cfname, "%scfA%03d%s", LocalDir, seq, host);
    snprintf(Dfname, sizeof Dfname, "%s%s", LocalDir, dname);
    VYS_DBG_DTL(':', "Sequence number: %d\n", seq);
    VYS_DBG_DTL(':', "Local spool directory: %s\n", LocalDir);
    VYS_DBG_DTL(':', "Banner state: %d\n", LprBanner);
    VYS_DBG_DTL(':', "cfname: %s dfname: %s\n", Cfname, Dfname);

    int cfd = CreateSpool(Cfname);
    FILE *cf = cfd >= 0 ? fdopen(cfd, "w") : nullptr;
    if (cf == nullptr) {
        OP_REPORT(':', "%s: Cannot open control file '%s', errno=%d.", "TempConnect", Cfname, errno);
        // The file was created and only the stream failed, so this one is ours and is removed
        // before the names are cleared.
        if (cfd >= 0) {
            close(cfd);
            LprDeleteFile("TempConnect", Cfname);
        }
        Cfname[0] = Dfname[0] = '\0';   // an existing name is not ours to remove
        VYS_DBG_RETURN(':', -1);
    }
    char user[OP_NAME];
    VysSecretCut(Outprint.UserId, user, sizeof user);
    const std::string h = Value(host), u = Value(user), j = Value(job);
    // The lines are written in this order. Only L, the request for a banner page, can be left out;
    // l and U both name the data file.
    const struct {
        char Letter;
        std::string Text;
        bool On;
    } lines[] = {
        {'H', h, true}, {'P', u, true}, {'J', j, true}, {'C', h, true}, {'L', u, LprBanner == True},
        {'l', dname, true}, {'U', dname, true}, {'N', j, true},
    };
    for (const auto &l : lines) {
        if (!l.On) continue;
        if (fprintf(cf, "%c%s\n", l.Letter, l.Text.c_str()) < 0) {
            VYS_DBG_ERR(':', "Error writing '%c' line\n", l.Letter);
            OP_REPORT(':', "%s: Cannot write to control file '%s', errno=%d.", "TempConnect", Cfname, errno);
            fclose(cf);
            LprDeleteFile("TempConnect", Cfname);
            Dfname[0] = '\0';
            VYS_DBG_RETURN(':', -1);
        }
    }
    // The lines may still be buffered, so a full disk can show up only at this close. The file
    // must be complete on disk before TransmitFile takes its size and reads it by name.
    if (fclose(cf) != 0) {
        OP_REPORT(':', "%s: Cannot write to control file '%s', errno=%d.", "TempConnect", Cfname, errno);
        LprDeleteFile("TempConnect", Cfname);
        Dfname[0] = '\0';
        VYS_DBG_RETURN(':', -1);
    }
    // Unlike the control file this one stays open, as Dfd, until the end of the job; TempSend
    // writes to it.
    int dfd = CreateSpool(Dfname);
    Dfd = dfd >= 0 ? fdopen(dfd, "w") : nullptr;
    if (Dfd == nullptr) {
        OP_REPORT(':', "%s: Cannot open data file '%s', errno=%d.", "TempConnect", Dfname, errno);
        if (dfd >= 0) {
            close(dfd);
            LprDeleteFile("TempConnect", Dfname);
        }
        Dfname[0] = '\0';
        LprDeleteFile("TempConnect", Cfname);   // the job's control file goes with it
        VYS_DBG_RETURN(':', -1);
    }
    VYS_DBG_RETURN(':', 0);
}

int TempDisconnect(int, int, int, disc_descriptor *, int)
{
    VYS_DBG_ENTER(';');
    if (Dfd == nullptr) VYS_DBG_RETURN(';', 0);   // closed already
    FILE *f = Dfd;
    // Cleared before the close, because after fclose the stream may not be used again even if the
    // close failed.
    Dfd = nullptr;
    // A failure here can mean that buffered data did not reach the file. LprEOJSync then returns
    // before the transfer, so a short file is not sent.
    if (fclose(f) != 0) {
        OP_REPORT(';', "%s: Close of data file failed, errno=%d.", "TempDisconnect", errno);
        VYS_DBG_RETURN(';', -1);
    }
    VYS_DBG_RETURN(';', 0);
}

int TempSend(int, uchar *Buffer, int Length, int, int, disc_descriptor *)
{
    VYS_DBG_ENTER('<');
    // An empty send succeeds without an open file and leaves OPF_NOSPOOL as it is; the first real
    // bytes clear it and so make the job one to be sent.
    if (Length > 0) {
        if (Dfd == nullptr || fwrite(Buffer, 1, static_cast<size_t>(Length), Dfd) != static_cast<size_t>(Length)) {
            OP_REPORT('<', "%s: Cannot write to data file, errno=%d.", "TempSend", errno);
            VYS_DBG_RETURN('<', -1);
        }
        Outprint.Flags &= ~OPF_NOSPOOL;
    }
    VYS_DBG_RETURN('<', 0);
}

// ---- The transfer ---------------------------------------------------------------------------

// Sends one spool file on the server connection Fd (Type 3 data, 2 control).
int TransmitFile(int Fd, const char *Name, uchar Type)
{
    VYS_DBG_ENTER('?');
    const char *what = Type == 3 ? "data" : "control";
    int rc = 0;
    // Adds a closing report that names the file, after the step's own report, if it made one. The
    // result is -1 whatever Rc was; a lost peer is kept in DiscRcvd.
    auto fail = [&](int Rc) {
        if (Rc == VYS_EPEERGONE) DiscRcvd = True;
        OP_REPORT('?', "%s: Could not transmit %s file '%s', RetCode=%d, errno=%d.", "TransmitFile", what, Name, Rc,
                  errno);
        return VysDbgReturn(__FILE__, __LINE__, "TransmitFile", '?', -1);
    };
    // The answer byte of a step: 0 when it is 0; else rc holds the failure.
    auto ack = [&](uchar *B) {
        *B = 0xFF;
        // The byte was preset to 0xFF so that a receive that stored nothing cannot pass for the 0
        // that means consent.
        int len = 1, flags = 0;
        rc = LprServer->RecWait(Fd, B, &len, &flags, &DiscDesc);
        return rc;
    };
    uchar b = 0;
    struct stat st{};
    if (stat(Name, &st) != 0) {
        OP_REPORT('?', "%s: Could not get size of transmit file '%s', errno=%d.", "TransmitFile", Name, errno);
        return fail(-1);
    }
    const char *base = strrchr(Name, '/');
    base = base != nullptr ? base + 1 : Name;
    char cmd[OP_PATH + 40];
    // Type goes out as a raw byte and not as a digit: a data file of 1200 bytes gives the byte 03,
    // then "1200 dfA007alpha" and LF. The size comes from the file on disk, so the file must be
    // closed by now.
    int n = snprintf(cmd, sizeof cmd, "%c%ld %s\n", Type, static_cast<long>(st.st_size), base);
    if ((rc = LprServer->Send(Fd, reinterpret_cast<uchar *>(cmd), n, 0, 0, &DiscDesc)) != VYS_OK) {
        OP_REPORT('?', "%s: Send of file details failed, RetCode=%d, errno=%d.", "TransmitFile", rc, errno);
        return fail(rc);
    }
    if (ack(&b) != VYS_OK) {
        OP_REPORT('?', "%s: Receive failed, RetCode=%d, errno=%d.", "TransmitFile", rc, errno);
        return fail(rc);
    }
    if (b != 0) {
        OP_REPORT('?', "%s: Didn't receive expected '\\0', got 0x%02x.", "TransmitFile", b);
        return fail(-1);
    }
    int fd = open(Name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        OP_REPORT('?', "%s: Failed to open file '%s', errno=%d.", "TransmitFile", Name, errno);
        return fail(-1);
    }
    uchar buf[OP_BLOCK];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) {
        if ((rc = LprServer->Send(Fd, buf, static_cast<int>(got), 0, 0, &DiscDesc)) != VYS_OK) {
            OP_REPORT('?', "%s: Send failed, RetCode=%d, errno=%d.", "TransmitFile", rc, errno);
            close(fd);
            return fail(rc);
        }
    }
    close(fd);
    // The loop ends with 0 at the end of the file and with -1 on a read error. After an error the
    // zero byte below must not go out, as it would mark an incomplete file as finished.
    if (got < 0) return fail(-1);
    uchar zero = 0;
    if ((rc = LprServer->Send(Fd, &zero, 1, 0, 0, &DiscDesc)) != VYS_OK) {
        OP_REPORT('?', "%s: Send of '\\0' failed, RetCode=%d, errno=%d.", "TransmitFile", rc, errno);
        return fail(rc);
    }
    // The second answer: the first one allowed the bytes to be sent, this one confirms that the
    // server has taken the whole file.
    if (ack(&b) != VYS_OK) {
        OP_REPORT('?', "%s: Receipt of '\\0' failed, RetCode=%d, errno=%d", "TransmitFile", rc, errno);
        return fail(rc);
    }
    if (b != 0) {
        OP_REPORT('?', "%s: '\\0' not received, got 0x%02x", "TransmitFile", b);
        return fail(-1);
    }
    VYS_DBG_RETURN('?', 0);
}

// One receive-job exchange on a connected server: 0 or the failure (11099
// for a refusal, which the retries repeat like a refused connect).
static int Exchange(int Srv)
{
    VYS_DBG_DTL('f', "LPR Printer name: %s\n", Outprint.NetInfoPtr[1]);
    char cmd[OP_NAME + 4];
    // The escape ends at the percent sign. A fixed hex digit placed right behind \x02 would be
    // read as part of it and change the command byte.
    int n = snprintf(cmd, sizeof cmd, "\x02%s\n", Outprint.NetInfoPtr[1]);
    int rc = LprServer->Send(Srv, reinterpret_cast<uchar *>(cmd), n, 0, 0, &DiscDesc);
    uchar b = 0xFF;
    if (rc == VYS_OK) {
        int len = 1, flags = 0;
        rc = LprServer->RecWait(Srv, &b, &len, &flags, &DiscDesc);
    }
    if (rc != VYS_OK) {
        OP_REPORT('f', "%s: Send of '\\002' or receive failed, RetCode=%d, errno=%d.", "LprPostDiscon", rc, errno);
        if (rc == VYS_EPEERGONE) DiscRcvd = True;
        return rc;
    }
    if (b != 0) {
        OP_REPORT('f', "%s: '\\0' not received, got 0x%02x", "LprPostDiscon", b);
        return VYS_ECONNECT;
    }
    // The data goes before the control file that refers to it. If it fails, the control file is
    // not sent, and a retry begins again with the queue command on a new connection.
    if (TransmitFile(Srv, Dfname, 3) != 0) return -1;
    return TransmitFile(Srv, Cfname, 2);
}

// Sends the two spool files of the finished job, making a new connection for each attempt as long
// as ConnectRetry answers Retry. TempDisconnect must have closed the data file first, because it
// is read by name. Whatever the result, both files are removed and OPF_NOSPOOL is set, so a second
// call sends nothing.
int LprPostDiscon()
{
    VYS_DBG_ENTER('f');
    int result = 0;
    // Nothing spooled, or the job already failed: nothing goes to the server.
    if (!(Outprint.Flags & OPF_NOSPOOL) && OpExitCode == 0) {
        // Tpi stays on the server transport after this; LprPreConnect must put the Temp row back
        // before another job is spooled.
        Tpi = LprServer;
        ConnectRetry(-999);
        int attempts = 0;
        for (;;) {
            ++attempts;
            int srv = -1, tsdu = 0, st = 0;
            int rc = LprServer->Connect(Outprint.DestHost.Device, Outprint.DestHost.NetworkAddr,
                                        Outprint.ThisHost.NetworkAddr, &srv, &tsdu, &st, Hwi->GetAddr, 0, nullptr);
            if (rc != 0) {
                if (ConnectRetry(rc) != Retry) {
                    result = -1;
                    break;
                }
                VYS_DBG_DTL('f', "retrying LPR connect\n");
                continue;
            }
            VYS_DBG_TIMED('f', 1, "Connection established\n");
            rc = Exchange(srv);
            if (rc == 0) {
                // The server has accepted both files by now, so a failure of PostDiscon becomes
                // the result but does not repeat the transfer, which could print the job twice.
                result = PostDiscon();
                LprServer->Disconnect(srv, 0, 0, nullptr, 1);
                break;
            }
            // Closed before the retry is decided, so that no failed attempt leaves its connection
            // open.
            LprServer->Disconnect(srv, 0, 0, nullptr, 1);
            if (ConnectRetry(rc) == Retry) {
                VYS_DBG_DTL('f', "retrying LPR connect after LPR protocol error\n");
                continue;
            }
            OP_REPORT('f', "%s: Failed LPR exchange, exhausted %d connect retries.", "LprPostDiscon", attempts);
            result = -1;
            break;
        }
    }
    LprDeleteFile("LprPostDiscon", Dfname);
    LprDeleteFile("LprPostDiscon", Cfname);
    Outprint.Flags |= OPF_NOSPOOL;
    VYS_DBG_RETURN('f', result);
}

// ---- Handler slots -----------------------------------------------------------------------------

int LprPreConnect(uchar **HeaderPtr, int *HeaderLen)
{
    VYS_DBG_ENTER('a');
    VYS_DBG_DTL('a', "Hdr: 0x%p Len: %#x\n", static_cast<void *>(*HeaderPtr), static_cast<unsigned>(*HeaderLen));
    // Installed before a spool file exists, so that a run that stops at a later step can still
    // remove what was made.
    OpWrapUpHook = RemoveSpoolFiles;
    Tpi = &Temp;   // the connect of the phase sequence makes the spool files
    *HeaderLen = Outprint.CUDLen;
    *HeaderPtr = Outprint.CUDPtr;
    // Must come before TempConnect, which builds the file names from LocalDir and writes the
    // banner line by LprBanner.
    if (ParseDirBan(Outprint.NetInfoPtr[2], Outprint.NetInfoPtr[3]) != 0) VYS_DBG_RETURN('a', -1);
    int rc = PreConnect();
    VYS_DBG_DTL('a', "Hdr: 0x%p Len: %d\n", static_cast<void *>(*HeaderPtr), *HeaderLen);
    VYS_DBG_RETURN('a', rc);
}

// Ends one job and opens the next: the data file is closed, LprPostDiscon sends the job,
// LprPreConnect returns to the Temp row, and TempConnect makes new spool files under a new number.
// EOJSync comes last, so a failure at an earlier step returns without it and the job end is not
// answered.
int LprEOJSync(int)
{
    VYS_DBG_ENTER('h');
    int len = OP_RECVBUF, flags = 0;
    int rc = Tpi->Receive(Outprint.TpiFd, Outprint.RecvBuf, &len, &flags, &DiscDesc);
    // Having no data is an accepted outcome here, and data that did come is not looked at.
    if (rc != VYS_OK && rc != VYS_NODATA) {
        OP_REPORT('h', "%s: Receive failed, RetCode=%d, errno=%d.", "LprEOJSync", rc, errno);
        VYS_DBG_RETURN('h', OP_LOST('h', rc));
    }
    if ((rc = TempDisconnect(Outprint.TpiFd, 0, 0, nullptr, 0)) != 0) VYS_DBG_RETURN('h', rc);
    if ((rc = LprPostDiscon()) != 0) VYS_DBG_RETURN('h', rc);
    uchar *cud = nullptr;
    int cudLen = 0;
    if ((rc = LprPreConnect(&cud, &cudLen)) != 0) VYS_DBG_RETURN('h', rc);
    int fd = -1, tsdu = 0, st = 0;
    // TempConnect uses none of its parameters, so nulls will do; it works from Outprent and the
    // values that LprPreConnect has just set.
    if ((rc = TempConnect(nullptr, nullptr, nullptr, &fd, &tsdu, &st, nullptr, 0, nullptr)) != 0)
        VYS_DBG_RETURN('h', rc);
    VYS_DBG_RETURN('h', EOJSync());
}

// Ends the job that the pipe has carried since the last job end.
static int EndOfJob(int *Result)
{
    // Turned off first, so that the idle alarm does not go off during the transfer.
    OpDisarmAlarm();
    *Result = LprEOJSync(1);
    // After a failure the count stays, so the job is not taken for one that has been sent.
    if (*Result == 0) TotalDataLength = 0;
    return *Result;
}

// Reads the next block from the input pipe into SendBuf, or ends the current job when the spooler
// signals or the pipe has been idle for the set time. Input that is not a pipe goes to
// DefaultPreSend. After a job end the length is 0 and OP_ENDMARK is not set; in the pipe loop that
// mark stands for a closed pipe.
int LprPreSend(int *DataLength, int *Flags)
{
    VYS_DBG_ENTER('C');
    LogDiag("LprPreSend:entered");
    struct stat st{};
    if (fstat(Outprint.PriFd, &st) != 0) {
        OP_REPORT('C', "%s: fstat on pipe failed, errno=%d", "LprPreSend", errno);
        VYS_DBG_RETURN('C', -1);
    }
    if (!S_ISFIFO(st.st_mode)) VYS_DBG_RETURN('C', DefaultPreSend(DataLength, Flags));

    *DataLength = 0;
    *Flags = 0;
    int result = 0;
    const bool sync = Outprint.Flags & OPF_EOJSYNC;
    const bool idle = Outprint.Flags & OPF_IDLE;
    for (;;) {
        int waiting = 0;
        if (ioctl(Outprint.PriFd, FIONREAD, &waiting) != 0) {
            OP_REPORT('C', "%s: FIONREAD on pipe failed, errno=%d", "LprPreSend", errno);
            VYS_DBG_RETURN('C', -1);
        }
        VYS_DBG_DTL('C', "pipe has %ld bytes\n", static_cast<long>(waiting));
        if (waiting == 0) {
            if (sync && TotalDataLength != 0) {
                LogDiagF("%s:Pipe is empty.", "LprPreSend");
                // The environment is read once per run, or again after LprReset. A negative value
                // from then on means no pause.
                if (EOJPause == EOJPAUSE_UNREAD) EOJPause = VysEnvInt("OUTPRINT_EOJPAUSE", 0, INT_MAX, EOJPAUSE_UNSET);
                if (EOJPause >= 0) {
                    LogDiagF("%s:Sleep %d msecs to allow SIGUSR1 through", "LprPreSend", EOJPause);
                    // Waits for no descriptor, so just the time or a signal ends the pause. The
                    // loop goes on in either case, and the test of OPF_EOJSIG below decides.
                    if (OpWaitInput(-1, EOJPause) == 0 && (Outprint.Flags & OPF_EOJSIG) == 0)
                        LogDiagF("%s:Sleep interrupted, errno=%d", "LprPreSend", errno);
                }
            }
            // Looked at only while the pipe is empty, so that data written before the signal still
            // goes into the job that the signal ends.
            if (Outprint.Flags & OPF_EOJSIG) {
                char at[16];
                ClockText(SigUsr1Time, at, sizeof at);
                LogDiagF("%s:SIGUSR1 was caught at %s.", "LprPreSend", at);
                if (TotalDataLength == 0) {
                    // A job end with nothing since the last one: answered at
                    // once, no transfer and no new job number.
                    result = EOJSync();
                    if (result != 0) break;
                    continue;
                }
                VYS_DBG_DTL('C', "LPR EOJ signal request\n");
                EndOfJob(&result);
                break;
            }
            // Not armed without data, since an idle pipe would otherwise end jobs that have
            // nothing in them.
            if (idle && TotalDataLength != 0) {
                VYS_DBG_DTL('C', "Alarm set for %d seconds\n", Outprint.Interrupt);
                OpArmAlarm();
            }
        }
        // The one wait: the job-end signal and the alarm come only here.
        const int w = OpWaitInput(Outprint.PriFd);
        if (w < 0) {
            OP_REPORT('C', "%s:Read on pipe failed, errno=%d", "LprPreSend", errno);
            result = -1;
            break;
        }
        if (w == 0) {
            if (Outprint.Flags & OPF_ALARM) {
                Outprint.Flags &= ~OPF_ALARM;
                // New data may have come just as the alarm went off, so the pipe is checked again.
                // If it holds bytes, the job goes on and they are read in the next round.
                if (TotalDataLength != 0 && ioctl(Outprint.PriFd, FIONREAD, &waiting) == 0 && waiting == 0) {
                    LogDiagF("%s:Read timed out", "LprPreSend");
                    VYS_DBG_DTL('C', "End of job by %s\n", "timeout");
                    EndOfJob(&result);
                    break;
                }
            }
            // A job-end signal is taken once the pipe is empty (the top of the loop).
            continue;
        }
        // Data or the close of the pipe has come, so the idle time stops; it starts anew when the
        // pipe is next found empty.
        OpDisarmAlarm();
        uchar buf[OP_BLOCK];
        const ssize_t n = read(Outprint.PriFd, buf, sizeof buf);
        if (n < 0) {
            // A signal is no read error. Back at the top its flag is examined, and no byte has
            // been taken from the pipe.
            if (errno == EINTR) continue;
            OP_REPORT('C', "%s:Read on pipe failed, errno=%d", "LprPreSend", errno);
            result = -1;
            break;
        }
        VYS_DBG_DTL('C', "read returned %d\n", static_cast<int>(n));
        TotalDataLength += static_cast<int>(n);
        // All writers have closed the pipe. The job collected so far is not sent here; that is
        // left to LprPostDiscon, the row's post-disconnect slot.
        if (n == 0) {
            LogDiag("Other end has closed pipe");
            *Flags = static_cast<int>(static_cast<unsigned>(*Flags) | OP_ENDMARK);
        }
        // CharMapper moves DataLength on, so that value counts mapped output, while
        // TotalDataLength counts the bytes read. For n of 0 the loop does nothing.
        for (ssize_t i = 0; i < n; ++i) CharMapper(buf[i], DataLength, Prot->OutprintCharMap);
        break;
    }
    // Every way out of the loop by break passes here, so that no alarm is left running while the
    // block is being sent.
    OpDisarmAlarm();
    VYS_DBG_DTL('C', "Reset alarm & SIGUSR1 hander\n");
    VYS_DBG_DTL('C', "Len: %d Flags: %#x\n", *DataLength, static_cast<unsigned>(*Flags));
    VYS_DBG_RETURN('C', result);
}
