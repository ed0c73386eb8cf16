// Descriptor passing: rendezvous names, receiver and sender.
#include "vys_fdpass.h"
#include "vys_codes.h"
#include "vys_event.h"
#include "vys_fd.h"
#include "vys_tpshared.h"
#include "vys_trace.h"
#include "vys_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Passes an open descriptor from one process to another over Unix datagram sockets named under
// /dev/vys/sock. The receiver binds a name with LstnForFdInSock and waits in FdRecvFrom; the
// sender derives or is given the same name, sends the descriptor as SCM_RIGHTS data and removes
// the name. SocFd and SocName hold the one rendezvous this process has open, so listening must
// come before receiving, and a receive ends the rendezvous whatever its outcome. Further functions
// pick a name that is not taken and clear away the names an earlier run left.
int SocFd = -1;
int ThisIsHubd;
static char SocName[sizeof(sockaddr_un::sun_path)];

static const char SockDir[] = "/dev/vys/sock";

void VysBldDevName(char *Name, const char *Base, int Number)
{
    // Callers give room for the base and twelve more bytes.
    size_t room = strlen(Base) + 13;
    // Numbers up to 9 get a leading zero: 7 gives "-07" and 12 gives "-12".
    snprintf(Name, room, Number > 9 ? "%s-%d" : "%s-0%d", Base, Number);
    VysTxtTrc("VysBldDevName", Name);
}

const char *VysRendezvousPrefix()
{
    static char prefix[64];
    // Built on the first call and kept, so the instance number is read once. Instance 3 gives
    // "/dev/vys/sock/so.3"; a number outside 1 to 99999 gives the plain "so".
    if (prefix[0] == 0) {
        int n = VysHdInstance(-1);
        if (n > 0 && n < 100000)
            snprintf(prefix, sizeof prefix, "%s/so.%d", SockDir, n);
        else
            snprintf(prefix, sizeof prefix, "%s/so", SockDir);
    }
    return prefix;
}

static bool FillAddr(sockaddr_un *sa, const char *Path)
{
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    // A path of exactly the array size is refused too, because the NUL needs a byte.
    if (strlen(Path) >= sizeof sa->sun_path) return false;
    strcpy(sa->sun_path, Path);
    return true;
}

// Sends one datagram to Path, with Fd attached unless it is negative. The result is that of
// sendmsg, with errno set on -1; a call broken off by a signal is not repeated here, so callers
// loop on EINTR.
ssize_t VysSendWithFd(int Sock, const char *Path, const void *Data, size_t Length, int Fd, int Flags)
{
    sockaddr_un sa;
    if (!FillAddr(&sa, Path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    iovec iov{const_cast<void *>(Data), Length};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    memset(ctl, 0, sizeof ctl);
    msghdr m{};
    m.msg_name = &sa;
    m.msg_namelen = sizeof sa;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (Fd >= 0) {
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &Fd, sizeof Fd);
    }
    // MSG_NOSIGNAL turns a broken connection into an error code instead of SIGPIPE.
    return sendmsg(Sock, &m, Flags | MSG_NOSIGNAL);
}

int LstnForFdInSock(const char *Device)
{
    static const char Name[] = "LstnForFdInSock";
    VysEETrc(Name, VYS_ENTRY);
    // There is only one SocFd and one SocName, so an earlier rendezvous is closed and its name
    // removed before a new one begins.
    if (SocFd >= 0) FdRecvAbandon();
    unique_fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
        VysSSTrc(Name, "socket failed");
        VysEETrc(Name, VYS_EXIT);
        return VYS_EOPEN;
    }
    VysTxtTrc(Name, "socket opened");
    int on = 1;
    sockaddr_un sa;
    VysGroupScope group;  // the rendezvous directory belongs to the installation group
    // SO_PASSCRED is set before bind, so that credentials come with every datagram from the moment
    // a sender can reach the name. FdRecvFrom refuses a descriptor that comes without them.
    if (setsockopt(s.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 || !FillAddr(&sa, Device) ||
        bind(s.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        VysSSTrc(Name, "bind failed");
        VysEETrc(Name, VYS_EXIT);
        return VYS_EBIND;
    }
    VysTxtTrc(Name, "Socket bound");
    // Recorded only after bind has succeeded; otherwise FdRecvAbandon could remove a name this
    // process never created. FillAddr has already checked that the text fits.
    strcpy(SocName, Device);
    SocFd = s.release();
    VysEETrc(Name, VYS_EXIT);
    return VYS_OK;
}

// Can be called at any time, also twice: the reset values of SocFd and SocName make a second call
// do nothing.
void FdRecvAbandon()
{
    VysGroupScope group;
    if (SocFd >= 0) close(SocFd);
    SocFd = -1;
    if (SocName[0]) unlink(SocName);
    SocName[0] = 0;
}

// Waits for one descriptor from a process of uid Sender and stores it in *Fd, which stays -1 on
// every failure. A negative time-out waits without limit. The caller owns the descriptor it gets
// and must listen again before the next receive.
int FdRecvFrom(int *Fd, uid_t Sender, int TimeoutSeconds)
{
    static const char Name[] = "FdRecv";
    VysEETrc(Name, VYS_ENTRY);
    *Fd = -1;
    int rc = VYS_OK;
    if (SocFd < 0) {
        VysTxtTrc(Name, "no rendezvous socket");
        VysEETrc(Name, VYS_EXIT);
        return VYS_ERECEIVE;
    }
    pollfd p{SocFd, POLLIN, 0};
    int pr;
    do pr = poll(&p, 1, TimeoutSeconds < 0 ? -1 : TimeoutSeconds * 1000);
    while (pr < 0 && errno == EINTR);
    if (pr <= 0) {
        VysTxtTrc(Name, pr == 0 ? "time-out waiting for descriptor" : "poll failed");
        FdRecvAbandon();
        VysEETrc(Name, VYS_EXIT);
        return VYS_ERECEIVE;
    }
    char data[1];
    iovec iov{data, sizeof data};
    // Space for one descriptor and one set of credentials; if more arrives than fits, the kernel
    // sets MSG_CTRUNC, which is tested below.
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t n;
    // The descriptor gets its close-on-exec flag as it arrives, so a program started by another
    // thread cannot inherit it in between.
    do n = recvmsg(SocFd, &m, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        VysSSTrc(Name, "recvmsg failed");
        FdRecvAbandon();
        VysEETrc(Name, VYS_EXIT);
        return VYS_ERECEIVE;
    }
    int got = -1;
    bool credOk = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            // The count comes from the message, not from what was expected: received descriptors
            // are already open in this process, and any one not closed would leak.
            size_t nfd = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int *fds = reinterpret_cast<const int *>(CMSG_DATA(c));
            for (size_t i = 0; i < nfd; i++) {
                int f;
                memcpy(&f, fds + i, sizeof f);
                if (got < 0 && i == 0)
                    got = f;
                else
                    close(f);  // only one descriptor is expected
            }
        } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred cr;
            memcpy(&cr, CMSG_DATA(c), sizeof cr);
            // The uid is compared only after the loop, since the two control messages may come in
            // either order.
            credOk = cr.uid == Sender;
        }
    }
    // Cut-off control data is refused even if one descriptor did arrive, and that one is closed.
    if ((m.msg_flags & MSG_CTRUNC) || got < 0) {
        VysTxtTrc(Name, "No fd control structure received\n");
        if (got >= 0) close(got);
        rc = VYS_ENOFD;
    } else if (!credOk) {
        VysTxtTrc(Name, "descriptor from an unexpected sender refused");
        close(got);
        rc = VYS_ENOFD;
    } else {
        *Fd = got;
        VysTxtTrcF(Name, "Received fd = %d", got);
    }
    // The name stays only while the sender may still use it; it removes it after sending.
    close(SocFd);
    SocFd = -1;
    VysGroupScope group;
    if (rc != VYS_OK && SocName[0]) unlink(SocName);
    SocName[0] = 0;
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

// Accepts a descriptor from uid 0 only.
int FdRecv(int *Fd) { return FdRecvFrom(Fd, 0, VYS_FDRECV_TIMEOUT); }

void VysFdRendezvousName(char *Name, int Fd)
{
    // The hub uses the bare descriptor number, other processes put their pid in front: pid 1234
    // with descriptor 5 gives 12345.
    int nn = ThisIsHubd ? Fd : static_cast<int>(getpid()) * 10 + Fd;
    VysBldDevName(Name, VysRendezvousPrefix(), nn);
}

int VysCheckRendezvous(const char *Path, uid_t Owner)
{
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is refused even when it leads to a socket
    // of the right owner.
    if (lstat(Path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != Owner) {
        VysTxtTrcF("VysCheckRendezvous", "%s is not a socket of uid %d", Path, static_cast<int>(Owner));
        return VYS_ESEND;
    }
    return VYS_OK;
}

// Sends Fd to the name in Path, or to the name derived from Fd when Path is null. With Check set,
// the name must be a socket of Owner. Fd itself stays open in this process, and closing it is left
// to the caller.
static int SendFd(int Fd, const char *Path, bool Check, uid_t Owner)
{
    static const char Name[] = "SendFdInSock";
    VysEETrc(Name, VYS_ENTRY);
    char path[sizeof(sockaddr_un::sun_path)];
    if (Path != nullptr) {
        if (strlen(Path) >= sizeof path) {
            VysEETrc(Name, VYS_EXIT);
            return VYS_ESEND;
        }
        strcpy(path, Path);
    } else {
        VysFdRendezvousName(path, Fd);
    }
    int rc = VYS_OK;
    VysGroupScope group;
    unique_fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
        VysTxtTrcF(Name, "%s:socket failed, errno = %d\n", Name, errno);
        VysEETrc(Name, VYS_EXIT);
        return VYS_EOPEN;
    }
    // Comes before any change to Fd, and a failed check leaves the name in place, since it may
    // belong to someone else.
    if (Check && (rc = VysCheckRendezvous(path, Owner)) != VYS_OK) {
        VysEETrc(Name, VYS_EXIT);
        return rc;
    }
    VysArmSigio(Fd, false);  // the receiver gets no signals meant for this process
    // The receiver ignores this byte; what matters travels in the control data.
    const char data[1] = {0};
    ssize_t n;
    do n = VysSendWithFd(s.get(), path, data, sizeof data, Fd, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        VysTxtTrcF(Name, "%s:sendmsg to %s failed with errno = %d fd = %d\n", Name, path, errno, Fd);
        rc = VYS_ESEND;
    }
    int cl = close(s.release());
    // The name is removed after a failed send as well, and VYS_OK needs the send, the close and
    // the unlink to succeed.
    if (cl != 0 || unlink(path) != 0) {
        VysTxtTrcF(Name, "%s:close or unlink of %s failed, errno = %d ThisIsHubd = %d", Name, path, errno,
                   ThisIsHubd);
        if (rc == VYS_OK) rc = VYS_ESEND;
    }
    if (rc == VYS_OK) VysTxtTrc(Name, "sendmsg successful");
    VysEETrc(Name, VYS_EXIT);
    return rc;
}

// The owner of the name is not checked here, unlike in the two functions below.
int SendFdInSock(int Fd) { return SendFd(Fd, nullptr, false, 0); }
int SendFdInSockTo(int Fd, uid_t Owner) { return SendFd(Fd, nullptr, true, Owner); }
int SendFdInSockAt(int Fd, const char *Path, uid_t Owner) { return SendFd(Fd, Path, true, Owner); }

namespace {

// Names already logged as taken: each is logged once.
enum { TAKEN_LOGGED = 64 };
char TakenLogged[TAKEN_LOGGED][sizeof(sockaddr_un::sun_path)];
int TakenCount = 0;

void LogTaken(const char *Path, const struct stat &St)
{
    for (int i = 0; i < TakenCount; ++i)
        if (strcmp(TakenLogged[i], Path) == 0) return;
    // Once 64 names are held, a further one is still logged but no longer remembered.
    if (TakenCount < TAKEN_LOGGED) snprintf(TakenLogged[TakenCount++], sizeof TakenLogged[0], "%s", Path);
    const char *kind = S_ISSOCK(St.st_mode) ? "a socket" : S_ISLNK(St.st_mode) ? "a symbolic link" : "not a socket";
    VysEventF(static_cast<int>(St.st_uid), "Rendezvous name %s is taken (%s of uid %d): another name is used, see uid",
              Path, kind, static_cast<int>(St.st_uid));
}

// Whether Path names nothing (the name is free).
bool Free(const char *Path, struct stat *St)
{
    VysGroupScope group;
    // Because lstat does not follow links, a symbolic link that leads nowhere still counts as
    // taken.
    return lstat(Path, St) != 0 && errno == ENOENT;
}

} // namespace

namespace {

// Length random bytes into Out; false when the system gives none.
bool RandomBytes(void *Out, size_t Length)
{
    ssize_t got;
    do got = getrandom(Out, Length, 0);
    while (got < 0 && errno == EINTR);
    // Fewer bytes than asked for count as failure, so no caller works with a partly filled buffer.
    return got == static_cast<ssize_t>(Length);
}

// Random letters for a name no one can foresee; false when the system
// gives no random bytes.
bool RandomTail(char *Out, size_t Letters)
{
    static const char Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    unsigned char rnd[16];
    if (Letters > sizeof rnd) Letters = sizeof rnd;
    if (!RandomBytes(rnd, Letters)) return false;
    // 256 is a multiple of 32, so all letters are equally likely; byte 200 gives 200 % 32 = 8, the
    // letter "i".
    for (size_t i = 0; i < Letters; ++i) Out[i] = Alphabet[rnd[i] % 32];
    // Out needs one byte more than Letters, hence the 13 bytes for 12 letters in
    // VysPickRendezvous.
    Out[Letters] = 0;
    return true;
}

// The first free name of the candidates that Candidate builds (attempt 0
// the foreseeable one, then unforeseeable ones); each taken name is logged
// once. Candidate returns 0, or a code that ends the search.
template <class F> int FirstFree(F Candidate, char *Path, size_t PathSize)
{
    struct stat st;
    // One plain name and up to seven random ones are tried. The name found is not reserved: it
    // becomes this process's own only when it is bound.
    for (int attempt = 0; attempt < 8; ++attempt) {
        char path[sizeof(sockaddr_un::sun_path)];
        if (int rc = Candidate(attempt, path, sizeof path); rc != VYS_OK) return rc;
        if (strlen(path) >= PathSize) return VYS_ETOOLONG;
        if (Free(path, &st)) {
            snprintf(Path, PathSize, "%s", path);
            VysTxtTrcF("VysPickRendezvous", "rendezvous %s", path);
            return VYS_OK;
        }
        LogTaken(path, st);
    }
    return VYS_EBIND;
}

} // namespace

// Device receives the base and Path the full name, so that a peer who knows Device and Number can
// build Path with VysBldDevName. Number 7 gives "/dev/vys/sock/so" and "/dev/vys/sock/so-07" at
// the first attempt. Both outputs count only when the result is VYS_OK, as Device is rewritten at
// each attempt.
int VysPickRendezvous(int Number, char *Device, size_t DeviceSize, char *Path, size_t PathSize)
{
    const char *prefix = VysRendezvousPrefix();
    char device[64];
    return FirstFree(
        [&](int Attempt, char *Out, size_t) {
            char tail[13];
            if (Attempt == 0)
                snprintf(device, sizeof device, "%s", prefix);
            else if (!RandomTail(tail, 12))
                return VYS_EOPEN;
            else
                snprintf(device, sizeof device, "%s-r%s", prefix, tail);   // the prefix, "-r" and random letters
            if (strlen(device) >= DeviceSize) return VYS_ETOOLONG;
            // The base has at most 63 characters, so 63 + 13 = 76 bytes are enough and fit the
            // socket path array.
            VysBldDevName(Out, device, Number);
            snprintf(Device, DeviceSize, "%s", device);
            return VYS_OK;
        },
        Path, PathSize);
}

// Varies the number and keeps the prefix, for peers that are told a number instead of a base.
// *Number is rewritten at each attempt and belongs to Path only when the result is VYS_OK.
int VysPickRendezvousNumber(int Preferred, int *Number, char *Path, size_t PathSize)
{
    return FirstFree(
        [&](int Attempt, char *Out, size_t) {
            int n = Preferred;
            if (Attempt > 0) {
                unsigned r = 0;
                if (!RandomBytes(&r, sizeof r)) return VYS_EOPEN;
                // Clearing the top bit keeps the number from being negative, and 0 is replaced by
                // 1, so a random number is always positive.
                n = static_cast<int>(r & 0x7FFFFFFFu);
                if (n == 0) n = 1;
            }
            VysBldDevName(Out, VysRendezvousPrefix(), n);
            *Number = n;
            return VYS_OK;
        },
        Path, PathSize);
}

// Removes names still in use as well as stale ones, so it must run before this instance opens a
// rendezvous.
void VysCleanRendezvous()
{
    const char *prefix = VysRendezvousPrefix();
    // The prefix always contains the slash of SockDir, so strrchr finds one.
    const char *base = strrchr(prefix, '/') + 1;
    size_t blen = strlen(base);
    VysGroupScope group;
    DIR *d = opendir(SockDir);
    if (d == nullptr) return;
    int dfd = dirfd(d);
    int removed = 0, kept = 0;
    while (dirent *e = readdir(d)) {
        // Every entry of this instance: the prefix and a dash, whatever follows
        // and whatever it is; nothing is followed.
        if (strncmp(e->d_name, base, blen) != 0 || e->d_name[blen] != '-') continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A directory is removed only when it is empty; otherwise it is counted as kept.
        int r = unlinkat(dfd, e->d_name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
        if (r == 0)
            ++removed;
        else
            ++kept;
    }
    // This closes dfd too, which belongs to the directory stream.
    closedir(d);
    if (removed > 0) VysEventF(removed, "%d names of an earlier run removed from %s, see count", removed, SockDir);
    if (kept > 0) VysEventF(kept, "%d names in %s could not be removed, see count", kept, SockDir);
}
