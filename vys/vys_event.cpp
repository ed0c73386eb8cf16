// Event-line formatting, and the writers of the event log, the session log
// and the Kvl audit file with hubd's size check and rotation.
#include "vys_event.h"

#include "vys_codes.h"
#include "vys_errors.h"
#include "vys_fopen.h"
#include "vys_timer.h"
#include "vys_trace.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Formats event, session and audit lines and appends them to their log files. Event lines go to a
// local hook if one is set, otherwise through the hub hook, which VysEnableHubLog points at the
// file writer here; session and audit lines go to their files directly. The file writers share
// CheckLog, which keeps one stream per log and, in hubd, rotates a file that has reached its
// limit. Names and limits are plain globals, and an open stream keeps its file when the name
// changes, so names should be set before the first write.
char VysEventLogFile[VYS_LOGNAME_LEN] = VYS_EVENT_LOG;
char VysSessionLogFile[VYS_LOGNAME_LEN] = VYS_SESS_LOG;
int VysEventLogSize = VYS_LOG_SIZE;
int VysSessionLogSize = VYS_LOG_SIZE;
// ThisIsHubd is defined with descriptor passing (fdrecv), which also reads it.
const char *ServName = nullptr;

// Indexed by the service number of an audit record; the bound in VysKvlAudit must match the
// length.
const char *const KvlServiceList[7] = {
    "PQNT_RSA", "PQNT_FTF", "PQNT_ADI", "KVL_ADI", "KVL_RSA", "KVL_FTF", "KVL_RPRINT",
};

static vys_event_hook EventHook;
static FILE *EventFp;
static FILE *SessFp;
static FILE *AuditFp;
// With these defaults a log that cannot be opened holds its caller for about nine seconds: ten
// tries with a pause of one second between them.
static int OpenTries = 10;
static int OpenPauseMs = 1000;

void VysSetLogOpenRetry(int Tries, int PauseMs)
{
    // At least one try is kept, since with none OpenAppend would fail without opening anything.
    OpenTries = Tries < 1 ? 1 : Tries;
    OpenPauseMs = PauseMs < 0 ? 0 : PauseMs;
}

void VysNowText(char *Out, size_t Size)
{
    time_t now = time(nullptr);
    char buf[32];
    if (ctime_r(&now, buf) == nullptr) buf[0] = '\0';
    // The newline that ctime_r appends would break the log line in two.
    buf[strcspn(buf, "\n")] = '\0';
    snprintf(Out, Size, "%s", buf);
}

void VysEventHook(vys_event_hook Hook) { EventHook = Hook; }

void VysLogEvent(const char *ServiceName, int Code, const char *Text)
{
    char now[32];
    VysNowText(now, sizeof now);
    char line[VYS_EVENT_LINE_LEN];
    int n = snprintf(line, sizeof line, "%s>%s, %d, %s\n", ServiceName ? ServiceName : "", now, Code,
                     Text ? Text : "");
    // The return value is the length the full line would have had. The last place before the
    // terminator gets the newline, so the next event starts on its own line.
    if (n >= static_cast<int>(sizeof line)) line[sizeof line - 2] = '\n';   // a cut line still ends
    if (EventHook != nullptr)
        EventHook(line);
    else
        VysHdLogEvent(line);
}

void VysEventV(const char *ServiceName, int Code, const char *Fmt, va_list Ap)
{
    // Formatting and writing may change errno; restoring it lets a caller log first and examine
    // the error afterwards.
    int saved = errno;
    char text[VYS_EVENT_LINE_LEN];
    vsnprintf(text, sizeof text, Fmt, Ap);
    VysLogEvent(ServiceName, Code, text);
    errno = saved;
}

void VysEventF(int Code, const char *Fmt, ...)
{
    va_list ap;
    va_start(ap, Fmt);
    VysEventV(ServName, Code, Fmt, ap);
    va_end(ap);
}

void VysCreateLogEvent(int Code, const char *Text)
{
    char etext[VYS_RECORD_LEN];
    VycError(Code, etext);   // a failed lookup leaves its failure text
    if (Text == nullptr)
        VysEventF(Code, "%s", etext);
    else
        VysEventF(Code, "%s, %s", Text, etext);
}

// The old name: the last component's first four characters become "old.".
static void OldName(const char *Path, char *Out, size_t Size)
{
    char path[100];
    snprintf(path, sizeof path, "%s", Path);   // at most 99 characters
    const char *slash = strrchr(path, '/');
    size_t dir = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    const char *last = path + dir;
    // "/d/abcdefg" becomes "/d/old.efg", and a name of fewer than four characters becomes just
    // "old.". Logs in one directory must therefore differ after their fourth character, or they
    // would share one old name.
    size_t skip = strlen(last) < 4 ? strlen(last) : 4;
    snprintf(Out, Size, "%.*sold.%s", static_cast<int>(dir), path, last + skip);
}

static FILE *OpenAppend(const char *Path)
{
    for (int i = 0; i < OpenTries; ++i) {
        if (i > 0) {
            struct timespec ts = {OpenPauseMs / 1000, (OpenPauseMs % 1000) * 1000000L};
            // The remaining time is written back into ts, so a signal does not shorten the pause.
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        }
        int fd;
        do {
            // Append mode puts each write at the current end of the file, even when several
            // processes have it open.
            fd = open(Path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        } while (fd == -1 && errno == EINTR);
        if (fd < 0) continue;
        FILE *fp = fdopen(fd, "a");
        if (fp == nullptr) {
            // No stream owns the descriptor yet, so it is closed here. errno is kept across the
            // close because VysKvlAudit reports it after the last try.
            int e = errno;
            close(fd);
            errno = e;
            continue;
        }
        if (FdSetCloseOnExec(fd) != VYS_OK) VysSSTrc("VysCheckLog", "FdSetCloseOnExec");   // stays in use
        return fp;
    }
    return nullptr;
}

// Size check, rotation (hubd only) and opening of one log's stream.
static FILE *CheckLog(FILE **Fp, const char *Path, int Limit)
{
    // Only a stream that is already open is checked. A file opened by this call is measured at the
    // next one, so it can already be over the limit when the line is written.
    if (*Fp != nullptr) {
        struct stat st;
        int fd = fileno(*Fp);
        if (fd < 0) {
            VysSSTrc("VysCheckLog", "fd from FILE failed");
        } else if (fstat(fd, &st) != 0) {
            VysSSTrc("VysCheckLog", "fstat failed");
        } else if (st.st_size >= Limit && ThisIsHubd == 1) {
            // Only hubd rotates, so that several programs do not rename the same file at once. The
            // other programs go on appending whatever the size.
            char old[128];
            OldName(Path, old, sizeof old);
            // link refuses an existing target, so the previous old file goes first. It may not
            // exist, hence the result is not tested.
            unlink(old);
            // Linking before unlinking means the current log has a name at every moment. If either
            // step fails, the open stream stays in use and the next call tries again.
            if (link(Path, old) != 0) {
                VysSSTrc("VysCheckLog", "link failed");
            } else if (unlink(Path) != 0) {
                // Removing the name first keeps the stream usable when it fails.
                VysSSTrc("VysCheckLog", "unlink failed");
            } else {
                if (fclose(*Fp) != 0) VysSSTrc("VysCheckLog", "fclose failed");
                *Fp = nullptr;   // the stream is gone even when fclose reports a failure
            }
        }
    }
    // Serves both the first use and the reopening after a rotation. On failure the stream stays
    // null, so the next write tries again.
    if (*Fp == nullptr) *Fp = OpenAppend(Path);
    return *Fp;
}

static void WriteLine(FILE *Fp, const char *Line)
{
    fseek(Fp, 0, SEEK_END);
    fputs(Line, Fp);
    // Flushed per line, so the line has left the stream's buffer when the caller goes on.
    fflush(Fp);
}

void VysHdLogEventFile(const char *Line)
{
    if (geteuid() != 0) {
        fprintf(stderr, "Event, %s\n", Line);
        return;
    }
    FILE *fp = CheckLog(&EventFp, VysEventLogFile, VysEventLogSize);
    if (fp == nullptr) return;   // dropped after the retries
    WriteLine(fp, Line);
    // Other programs reopen by name for each event, so they follow the file that hubd creates
    // after a rotation.
    if (ThisIsHubd != 1) {
        fclose(EventFp);
        EventFp = nullptr;
    }
}

// The stream still belongs to this module and must not be closed by the caller. It is null when
// the log cannot be opened, and standard error without root as effective user.
FILE *VysGetEventFp()
{
    if (geteuid() != 0) return stderr;
    return CheckLog(&EventFp, VysEventLogFile, VysEventLogSize);
}

void VysEnableHubLog()
{
    // VysSetHubHooks skips null members, so the timer calls keep whatever is installed.
    const vys_hub_hooks hooks = {.TQueue = nullptr, .TDeQueue = nullptr, .HdLogEvent = VysHdLogEventFile};
    VysSetHubHooks(&hooks);
}

int VysMakeLogDir()
{
    if (mkdir("/usr/adm", 0755) != 0 && errno != EEXIST) return VYS_EEVENTLOG;
    if (mkdir(VYS_ADM_DIR, 0755) != 0 && errno != EEXIST) return VYS_EEVENTLOG;
    struct stat st;
    // An existing name was accepted above, but it could be a plain file, so the type is checked.
    if (stat(VYS_ADM_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) return VYS_EEVENTLOG;
    return VYS_OK;
}

void VysSetLogNames(int Instance)
{
    if (Instance != 0) {
        // Instance 7 adds "-007"; the width is a minimum, so 1234 adds "-1234".
        snprintf(VysEventLogFile, sizeof VysEventLogFile, VYS_EVENT_LOG "-%03d", Instance);
        snprintf(VysSessionLogFile, sizeof VysSessionLogFile, VYS_SESS_LOG "-%03d", Instance);
    } else {
        snprintf(VysEventLogFile, sizeof VysEventLogFile, VYS_EVENT_LOG);
        snprintf(VysSessionLogFile, sizeof VysSessionLogFile, VYS_SESS_LOG);
    }
}

// A negative argument asks for the instance number without setting it.
void VysSetLogNames() { VysSetLogNames(VysHdInstance(-1)); }

void VysLogSession(const char *Text, int SessId)
{
    char now[32];
    VysNowText(now, sizeof now);
    char line[1200];
    // Session id -1 means no session and leaves the prefix out. Other ids are padded to six
    // places, so shorter ones line up.
    if (SessId != -1)
        snprintf(line, sizeof line, "SessId:%-6d%s, %s\n", SessId, now, Text ? Text : "");
    else
        snprintf(line, sizeof line, "%s, %s\n", now, Text ? Text : "");
    FILE *fp = CheckLog(&SessFp, VysSessionLogFile, VysSessionLogSize);
    // A session log that cannot be opened is reported as an event; the session line itself is
    // dropped.
    if (fp == nullptr) {
        char msg[VYS_RECORD_LEN];
        VysMessage(VYS_SESSLOG_MSG, msg);
        VysLogEvent(ServName, 0, msg);
        return;
    }
    WriteLine(fp, line);
}

void VysLogSessionMsgNum(int MsgNum, int SessId)
{
    char msg[VYS_RECORD_LEN];
    // The extra room holds the newline even after a message of full length. VysLogSession adds its
    // own, so an empty line follows the entry.
    char text[VYS_RECORD_LEN + 64];
    if (VysMessage(MsgNum, msg) == 0)
        snprintf(text, sizeof text, "%s\n", msg);
    else
        snprintf(text, sizeof text, "Session Terminated for unknown reason %d\n", MsgNum);
    VysLogSession(text, SessId);
}

static void LogConnect(const char *Kind, const vys_connect_log *Msg, int SessionId)
{
    char user[64], account[64], server[64];
    // Userid, account and server reach the log only as VysSecretCut leaves them, never as the raw
    // fields.
    VysSecretCut(Msg->Userid ? Msg->Userid : "", user, sizeof user);
    VysSecretCut(Msg->Account ? Msg->Account : "", account, sizeof account);
    VysSecretCut(Msg->Server ? Msg->Server : "", server, sizeof server);
    char text[1024];
    snprintf(text, sizeof text,
             "%s\n             System:%.50s, Userid:%s, Account:%s, Server:%s,\n"
             "             Client Id:%.50s, Lineid:%.50s\n"
             "             Class:%d, Flags:%d, Timeout:%d\n",
             Kind, Msg->System ? Msg->System : "", user, account, server, Msg->ClientId ? Msg->ClientId : "",
             Msg->Lineid ? Msg->Lineid : "", Msg->Class, Msg->Flags, Msg->Timeout);
    VysLogSession(text, SessionId);
}

void VysLogInSessConnect(const vys_connect_log *Msg, int SessionId) { LogConnect("IC", Msg, SessionId); }

void VysLogOutSessConnect(const vys_connect_log *Msg, int SessionId)
{
    LogConnect((Msg->Flags & 0x10) ? "RC" : "OC", Msg, SessionId);
}

void VysLogOutSessConnect(const ipc_client_msg *Msg, int SessionId)
{
    // The fixed fields are terminated by the sender; copies make sure of it.
    char system[51], userid[51], account[51], server[51], clientid[51], lineid[51];
    // The precision stops the read after 50 bytes even if no terminator is found.
    snprintf(system, sizeof system, "%.50s", Msg->System);
    snprintf(userid, sizeof userid, "%.50s", Msg->Userid);
    snprintf(account, sizeof account, "%.50s", Msg->Account);
    snprintf(server, sizeof server, "%.50s", Msg->ServerName);
    snprintf(clientid, sizeof clientid, "%.50s", Msg->ClientId);
    snprintf(lineid, sizeof lineid, "%.50s", Msg->Lineid);
    // The view points into the local copies above, so it is valid only during this call.
    const vys_connect_log v = {.System = system, .Userid = userid, .Account = account, .Server = server,
                               .ClientId = clientid, .Lineid = lineid, .Class = Msg->Class,
                               .Flags = Msg->Flags, .Timeout = Msg->Timeout};
    VysLogOutSessConnect(&v, SessionId);
}

static void LogLineid(const char *Kind, const char *Lineid, int SessionId)
{
    char text[200];
    snprintf(text, sizeof text, "%s\n             Lineid:%.50s\n", Kind, Lineid ? Lineid : "");
    VysLogSession(text, SessionId);
}

void VysLogNetLogonSess(const char *Lineid, int SessionId) { LogLineid("Net-Logon", Lineid, SessionId); }
void VysLogInChar(const char *Lineid, int SessionId) { LogLineid("IC character circuit", Lineid, SessionId); }
void VysLogInTel(const char *Lineid, int SessionId) { LogLineid("IC telnet_lbs", Lineid, SessionId); }

void VysKvlAudit(int KVLService, long MsgDest, const char *Source, const char *Destination, const char *ErrorString)
{
    char now[32];
    VysNowText(now, sizeof now);
    // An unknown service number leaves the name empty, but the record is still written.
    const char *service = (KVLService >= 0 && KVLService < 7) ? KvlServiceList[KVLService] : "";
    char line[400];
    snprintf(line, sizeof line, "%s-%s-%ld-%.50s-%.50s-%.80s\n", now, service, MsgDest, Source ? Source : "",
             Destination ? Destination : "", ErrorString ? ErrorString : "");
    // The audit file has its own stream but shares the size limit of the session log.
    FILE *fp = CheckLog(&AuditFp, VYS_KVL_AUDIT, VysSessionLogSize);
    if (fp == nullptr) {
        VysLogEvent(ServName, errno, "Failed to open KVL-AUDIT");
        return;
    }
    WriteLine(fp, line);
}

void VysKvlAudit(const ipc_kvl_msg *Msg)
{
    char source[51], destination[51], error[81];
    // The field's own size bounds the read, so a field filled to its last byte needs no
    // terminator.
    snprintf(source, sizeof source, "%.*s", static_cast<int>(sizeof Msg->Source), Msg->Source);
    snprintf(destination, sizeof destination, "%.*s", static_cast<int>(sizeof Msg->Destination), Msg->Destination);
    snprintf(error, sizeof error, "%.*s", static_cast<int>(sizeof Msg->ErrorString), Msg->ErrorString);
    VysKvlAudit(Msg->KVLService, Msg->MsgDest, source, destination, error);
}

void LogBuffer(const unsigned char *Buf, int Length)
{
    if (Length <= 0 || Buf == nullptr) return;
    FILE *fp = VysGetEventFp();
    if (fp == nullptr) return;
    // Each row shows up to 16 bytes in hexadecimal and then as text; 20 bytes give a row of 16 and
    // a row of 4. A row takes at most 72 characters, well within the buffer.
    for (int off = 0; off < Length; off += 16) {
        int n = Length - off < 16 ? Length - off : 16;
        char line[128];
        size_t p = 0;
        for (int i = 0; i < 16; ++i) {
            if (i < n)
                p += static_cast<size_t>(snprintf(line + p, sizeof line - p, "%02x ", Buf[off + i]));
            else
                p += static_cast<size_t>(snprintf(line + p, sizeof line - p, "   "));
            // A wider gap after the eighth byte splits the row into halves. Absent bytes are
            // written as blanks, which keeps the text column aligned in a short last row.
            if (i == 7) p += static_cast<size_t>(snprintf(line + p, sizeof line - p, "    "));
        }
        p += static_cast<size_t>(snprintf(line + p, sizeof line - p, "   "));
        for (int i = 0; i < n; ++i) {
            unsigned char c = Buf[off + i];
            // Only printable ASCII is copied; a control byte such as a newline would break the
            // row, so it becomes a dot.
            line[p++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        }
        line[p++] = '\n';
        line[p] = '\0';
        fputs(line, fp);
    }
}
