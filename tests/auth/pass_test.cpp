// Password checks: the PAM conversation, the shadow-file reader, the
// scrambled and pre-encrypted forms, and real PAM stacks on a private /etc.
#include "hub_pass.h"

#include <crypt.h>
#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <string>
#include <vector>

#include "auth_ns.h"
#include "hub_scramble.h"
#include "stderr_capture.h"
#include "vys_codes.h"
#include "vys_event.h"
#include "vys_trace.h"

namespace {

// ---- Conversation ---------------------------------------------------------------

struct ConvRun {
    int rc;
    // On success the array and each answer in it belong to the caller, which releases them with
    // FreeResp.
    pam_response *resp;
};

// Calls PamConv directly, in the way libpam would, with an array of message pointers and a
// pam_appdata that carries the password. Count is passed separately from Msgs, so a test can give
// a count that does not match the array, such as -1 with one message.
ConvRun Converse(const std::vector<pam_message> &Msgs, int Count, const char *Password)
{
    std::vector<const pam_message *> ptrs;
    // The pointers refer to the elements of Msgs, which must stay unchanged until PamConv has
    // returned.
    for (const pam_message &m : Msgs) ptrs.push_back(&m);
    pam_appdata ad{Password};
    // The start value 0x1 is neither null nor a usable address. A test that finds null in resp
    // therefore knows that PamConv stored it, and did not merely leave the variable alone.
    ConvRun r{0, reinterpret_cast<pam_response *>(0x1)};
    r.rc = PamConv(Count, ptrs.empty() ? nullptr : ptrs.data(), &r.resp, &ad);
    return r;
}

// Frees what PamConv handed out: first each answer, then the array that holds them. N must be the
// count given to Converse. Slots without an answer hold null, which free accepts.
void FreeResp(pam_response *R, int N)
{
    if (R == nullptr) return;
    for (int i = 0; i < N; i++) free(R[i].resp);
    free(R);
}

TEST(PamConversation, AnswersOnlyPasswordPrompts)
{
    std::vector<pam_message> msgs = {
        {PAM_TEXT_INFO, "Welcome"},
        {PAM_ERROR_MSG, "Caps lock"},
        {PAM_PROMPT_ECHO_OFF, "Password: "},
    };
    ConvRun r = Converse(msgs, 3, "s3cret");
    ASSERT_EQ(r.rc, PAM_SUCCESS);
    ASSERT_NE(r.resp, nullptr);
    // Messages that only inform still take up a slot, so answers keep the index of their message:
    // the password belongs in slot 2, not in slot 0.
    EXPECT_EQ(r.resp[0].resp, nullptr);
    EXPECT_EQ(r.resp[1].resp, nullptr);
    ASSERT_NE(r.resp[2].resp, nullptr);
    EXPECT_STREQ(r.resp[2].resp, "s3cret");
    for (int i = 0; i < 3; i++) EXPECT_EQ(r.resp[i].resp_retcode, 0);
    FreeResp(r.resp, 3);
}

TEST(PamConversation, RefusesWhatItDoesNotExpect)
{
    const pam_message off{PAM_PROMPT_ECHO_OFF, "Password: "};
    const pam_message on{PAM_PROMPT_ECHO_ON, "login: "};
    const pam_message odd{77, "?"};
    // In the second case a password prompt comes before the refused one, so an answer may already
    // exist when the refusal is decided; the caller must still get null and no partial array. The
    // last case has as many messages as its count says, so only the limit can be the cause of the
    // refusal.
    struct Case { std::vector<pam_message> msgs; int count; const char *what; } cases[] = {
        {{on}, 1, "echo-on prompt"},
        {{off, on}, 2, "echo-on prompt after a password prompt"},
        {{odd}, 1, "unknown style"},
        {{}, 0, "no messages"},
        {{off}, -1, "negative count"},
        {std::vector<pam_message>(PAM_MAX_NUM_MSG + 1, off), PAM_MAX_NUM_MSG + 1, "too many"},
    };
    for (const Case &c : cases) {
        ConvRun r = Converse(c.msgs, c.count, "pw");
        EXPECT_EQ(r.rc, PAM_CONV_ERR) << c.what;
        EXPECT_EQ(r.resp, nullptr) << c.what;
    }
    // The other side of the limit: exactly PAM_MAX_NUM_MSG prompts are answered, while one more
    // was refused above.
    ConvRun r = Converse(std::vector<pam_message>(PAM_MAX_NUM_MSG, off), PAM_MAX_NUM_MSG, "pw");
    EXPECT_EQ(r.rc, PAM_SUCCESS);
    FreeResp(r.resp, PAM_MAX_NUM_MSG);
}

// ---- Shadow file ----------------------------------------------------------------

std::string Hash(const char *Password, const char *Setting)
{
    const char *h = crypt(Password, Setting);
    // crypt reports failure either by null or by a string that starts with '*', and both become
    // "", which callers test with empty(). The returned string is a copy, needed because the next
    // crypt call overwrites the library's buffer.
    return h != nullptr && h[0] != '*' ? h : "";
}

// Gives each test a shadow file of its own in a temporary directory and points the password checks
// at it. The users cover a modern hash, a traditional one, an empty field, a locked account, a '*'
// entry and a line cut short after the password.
class Shadow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        shadow = dir / "shadow";
        // Setting and password are fixed, so the same hash results on each run, and tests can
        // compare against sha and des as text.
        sha = Hash("Corr3ct-horse", "$6$vystestsalt$");
        des = Hash("desPw12", "ab");
        ASSERT_FALSE(sha.empty());
        ASSERT_FALSE(des.empty());
        ASSERT_TRUE(WriteFile(shadow, "root:*:19000:0:99999:7:::\n"
                                      "vysuser:" + sha + ":19000:0:99999:7:::\n"
                                      "vysdes:" + des + ":19000::::::\n"
                                      "vysempty::19000::::::\n"
                                      "vyslocked:!" + sha + ":19000::::::\n"
                                      "vysshort:x\n"));
        // This setting and the PAM one below are not tied to the fixture object, so TearDown has
        // to put them back.
        HubSetShadowPath(shadow.c_str());
        // No PAM configuration anywhere: the shadow file alone decides.
        HubSetPamConfig(dir.path().c_str(), dir.path().c_str(), (dir / "pam.conf").c_str());
        // ScrambledForm calls Roquet without setting any parameters and relies on this call.
        ASSERT_EQ(ScrSetParams(&ScrDefaultParams), VYS_OK);
    }
    // Googletest also calls this when an assertion in SetUp failed, so the system paths come back
    // in either case. The Pam tests depend on them, since they install their files under /etc. The
    // temporary directory goes only afterwards, with the member dir.
    void TearDown() override
    {
        HubSetShadowPath("/etc/shadow");
        HubSetPamConfig("/etc/pam.d", "/usr/lib/pam.d", "/etc/pam.conf");
    }
    TempDir dir;
    std::string shadow, sha, des;
};

TEST_F(Shadow, ClearTextAgainstStoredHashes)
{
    struct Case { const char *user, *password; int rc; } cases[] = {
        {"vysuser", "Corr3ct-horse", VYS_OK},           // "$" form: the whole text is the setting
        {"vysuser", "Corr3ct-hors", VYS_EUSERCHECK},
        {"vysuser", "", VYS_EUSERCHECK},
        {"vysdes", "desPw12", VYS_OK},                   // traditional form: two-character salt
        {"vysdes", "desPw13", VYS_EUSERCHECK},
        {"vysempty", "", VYS_EUSERCHECK},                // no password: refused for network logins
        {"vysempty", "anything", VYS_EUSERCHECK},
        {"vyslocked", "Corr3ct-horse", VYS_EUSERCHECK},
        {"root", "", VYS_EUSERCHECK},
        {"nosuchuser", "x", VYS_EUSERCHECK},
        {"vys", "x", VYS_EUSERCHECK},                   // a prefix of a name is not the name
        {"", "x", VYS_EUSERCHECK},
    };
    // The two null arguments are the passwd entry and the caller's address; the checks here must
    // work without either.
    for (const Case &c : cases)
        EXPECT_EQ(VysValidateCTextPasswd(c.user, c.password, nullptr, nullptr), c.rc) << c.user << " " << c.password;
}

// A stored hash is never a password: presented as one, each is refused.
TEST_F(Shadow, HashIsNeverAPassword)
{
    std::string md5 = Hash("Corr3ct-horse", "$1$vysmd5$");
    ASSERT_FALSE(md5.empty());
    // The line is added after SetUp has already named the file, and the lookups below have to find
    // it.
    ASSERT_TRUE(AppendFile(shadow, "vysmd5:" + md5 + ":19000::::::\n"));
    // Each text is what the file stores, or that text without its lock mark. A check that compared
    // the input with the field directly would let these users in: root with "*", or vyslocked with
    // "!" and the hash.
    struct Case { const char *user; std::string enc; } cases[] = {
        {"vysuser", sha}, {"vysdes", des}, {"vysmd5", md5}, {"vyslocked", "!" + sha}, {"vyslocked", sha},
        {"root", "*"},    {"nosuchuser", sha},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VysValidateCTextPasswd(c.user, c.enc.c_str(), nullptr, nullptr), VYS_EUSERCHECK) << c.user;
    // The counterpart to the refusals: the md5 entry does work with its real password, so the
    // refusal above was due to the hash and not to a broken line.
    EXPECT_EQ(VysValidateCTextPasswd("vysmd5", "Corr3ct-horse", nullptr, nullptr), VYS_OK);
}

TEST_F(Shadow, ScrambledForm)
{
    char form[64];
    int n;
    ASSERT_EQ(Roquet('r', "Corr3ct-horse", &n, form, sizeof form), VYS_OK);   // keyed by "vysuser"
    EXPECT_EQ(VysValidateEncryptPasswd("vysuser", form, nullptr, nullptr), VYS_OK);
    ASSERT_EQ(Roquet('s', "Corr3ct-horse", &n, form, sizeof form), VYS_OK);   // wrong seed
    EXPECT_EQ(VysValidateEncryptPasswd("vysuser", form, nullptr, nullptr), VYS_EUSERCHECK);
    // A bare "+" has nothing after its mark. It must fail for a user with a password and also, in
    // the next line, for one whose stored field is empty.
    EXPECT_EQ(VysValidateEncryptPasswd("vysuser", "+", nullptr, nullptr), VYS_EUSERCHECK);
    EXPECT_EQ(VysValidateEncryptPasswd("vysempty", "+", nullptr, nullptr), VYS_EUSERCHECK);
    // Builds a '+' followed by 51 letters, 52 characters in all, to be refused like any other bad
    // form.
    std::string longer(52, 'a');
    longer[0] = '+';
    EXPECT_EQ(VysValidateEncryptPasswd("vysuser", longer.c_str(), nullptr, nullptr), VYS_EUSERCHECK);
}

// A null result and an empty string mean different things: null says there is no such entry, ""
// says the entry exists with an empty password field. Each null check is an ASSERT because
// comparing a null pointer with a std::string is undefined.
TEST_F(Shadow, LookupAndExtraction)
{
    const char *p = GetShadowPasswd("vysuser");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, sha);
    p = GetShadowPasswd("vysempty");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    p = GetShadowPasswd("vysshort");   // a line with no field after the password
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "x");
    EXPECT_EQ(GetShadowPasswd("vysuse"), nullptr);
    // A colon separates the fields of a line, so no user name can contain one.
    EXPECT_EQ(GetShadowPasswd("a:b"), nullptr);
    p = GetShadowPasswd("vysdes");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, des);
}

// Global because the hook is a plain function without a context argument. Its content survives
// from one test to the next, so a test clears it before use.
std::string Events;
void CollectEvent(const char *Line) { Events += Line; }

// Counts the places where Needle starts. The search resumes one character after each hit, so
// overlapping hits count too: "aa" occurs twice in "aaa".
int Count(const std::string &Hay, const std::string &Needle)
{
    int n = 0;
    for (size_t p = Hay.find(Needle); p != std::string::npos; p = Hay.find(Needle, p + 1)) ++n;
    return n;
}

TEST_F(Shadow, RefusalsAreLoggedWithoutSecrets)
{
    Events.clear();
    VysEventHook(CollectEvent);
    // Text tracing is switched on so that the search for secrets covers the trace on stderr as
    // well as the event lines.
    VysSetTrc(VYS_TRC_TXT);
    StderrCapture cap;
    EXPECT_EQ(VysValidateCTextPasswd("nosuchuser", "x", nullptr, nullptr), VYS_EUSERCHECK);
    EXPECT_EQ(VysValidateCTextPasswd("vysuser", "wrong-pw", nullptr, nullptr), VYS_EUSERCHECK);
    // A wrong password in the shape of a hash must be kept out of the output just like an ordinary
    // one.
    EXPECT_EQ(VysValidateCTextPasswd("vysuser", "$6$guessed", nullptr, nullptr), VYS_EUSERCHECK);
    std::string s = cap.Take();
    // Trace and hook are switched off before the results are examined, so they do not carry over
    // into later tests.
    VysSetTrc(0);
    VysEventHook(nullptr);
    EXPECT_NE(Events.find("HD>"), std::string::npos) << Events;
    EXPECT_NE(Events.find("GetShadowPasswd: User id 'nosuchuser' is not known"), std::string::npos) << Events;
    EXPECT_NE(Events.find("Password for 'vysuser' is invalid"), std::string::npos) << Events;
    // Two of the three attempts name vysuser, one with "wrong-pw" and one with "$6$guessed"; the
    // unknown user gets the other message. A count of 2 means one event line per refusal.
    EXPECT_EQ(Count(Events, "Password for 'vysuser' is invalid"), 2) << Events;
    for (const std::string &out : {s, Events}) {
        EXPECT_EQ(out.find("wrong-pw"), std::string::npos) << out;   // no password, no hash
        EXPECT_EQ(out.find("guessed"), std::string::npos) << out;
        EXPECT_EQ(out.find(sha), std::string::npos) << out;
    }
}

// Tests both sides of the limit: a field of exactly VYS_SHADOW_PWD_MAX characters comes back
// whole, and with one more the lookup gives null. The long field is not cut, since a shortened
// hash would be a different value.
TEST_F(Shadow, PasswordFieldLengthLimit)
{
    std::string at(VYS_SHADOW_PWD_MAX, 'h'), over(VYS_SHADOW_PWD_MAX + 1, 'h');
    ASSERT_TRUE(ReplaceFile(shadow, "atmax:" + at + ":1::\nover:" + over + ":1::\n"));
    const char *p = GetShadowPasswd("atmax");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, at);
    EXPECT_EQ(GetShadowPasswd("over"), nullptr);
}

// A replacement by rename is seen even with the same size and time; so is a
// rewrite in place whose modification time differs by a nanosecond only.
TEST_F(Shadow, ChangedFileIsSeen)
{
    ASSERT_TRUE(ReplaceFile(shadow, "u1:hashA:1::\n"));
    // This first lookup makes the reader open the file and possibly keep what it read, so that the
    // changes below are tested against an earlier state.
    ASSERT_STREQ(GetShadowPasswd("u1"), "hashA");
    struct stat st;
    ASSERT_EQ(stat(shadow.c_str(), &st), 0);

    ASSERT_TRUE(ReplaceFile(shadow, "u1:hashB:1::\n"));
    // Both texts have 13 bytes, and the old times are put back here, so neither size nor
    // modification time reveals the change. The renamed file is a different inode, which does.
    timespec ts[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, shadow.c_str(), ts, 0), 0);   // same time as before
    EXPECT_STREQ(GetShadowPasswd("u1"), "hashB");

    ASSERT_EQ(stat(shadow.c_str(), &st), 0);
    int fd = open(shadow.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Offset 7 is the letter after "u1:hash", so B becomes C in place. Inode and size stay the
    // same, which leaves the time as the visible difference.
    ASSERT_EQ(pwrite(fd, "C", 1, 7), 1);   // "u1:hashC"
    timespec later[2] = {st.st_atim, st.st_mtim};
    // The write has already set a current time, so futimens replaces it with the former one plus a
    // nanosecond. If the nanoseconds were 999999999, the remainder gives 0 and the next line
    // carries one into the seconds.
    later[1].tv_nsec = (later[1].tv_nsec + 1) % 1000000000;
    if (later[1].tv_nsec == 0) later[1].tv_sec++;
    ASSERT_EQ(futimens(fd, later), 0);
    close(fd);
    EXPECT_STREQ(GetShadowPasswd("u1"), "hashC");

    ASSERT_EQ(unlink(shadow.c_str()), 0);   // gone: the open stream is still used
    EXPECT_STREQ(GetShadowPasswd("u1"), "hashC");
    // The stream kept for the old path must not answer for the new one: no file exists there, so
    // the lookup finds nothing.
    HubSetShadowPath((dir / "none").c_str());
    EXPECT_EQ(GetShadowPasswd("u1"), nullptr);
}

// ---- Real PAM stacks ----------------------------------------------------------

// The processes whose parent is Pid ("pid state" each), read from /proc.
std::string ChildrenOf(pid_t Pid)
{
    std::string out;
    DIR *d = opendir("/proc");
    // An error gives a non-empty text, so the caller reports it and does not take it for "no
    // children".
    if (d == nullptr) return "no /proc";
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string path = std::string("/proc/") + e->d_name + "/stat";
        FILE *f = fopen(path.c_str(), "re");
        // A process can end between the directory read and this open; it is then skipped.
        if (f == nullptr) continue;
        char buf[512] = "";
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        // The command name stands in parentheses and may itself contain spaces or ')', so parsing
        // starts after the last one. From "12 (a) b) S 7 ..." this leaves " S 7 ...", that is
        // state S and parent 7.
        const char *close = strrchr(buf, ')');
        char state = 0;
        int ppid = 0;
        // Ended children that nobody has waited for still have an entry, with state Z, so zombies
        // are found as well.
        if (close != nullptr && sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == Pid)
            out += std::string(e->d_name) + " " + state + " ";
    }
    closedir(d);
    return out;
}

// Test host: users with known passwords and PAM services on the private /etc.
// /etc/pam.d/other is removed, so a service without a file is really missing.
std::string InstallTestHost()
{
    // Call this only inside RunWithPrivateEtc, because it writes to the real path names under
    // /etc. The steps are joined with &&, so the first failure stops the rest and yields an error
    // text.
    std::string sha = Hash("Corr3ct-horse", "$6$vystestsalt$");
    if (sha.empty()) return "crypt failed";
    bool ok = AppendFile("/etc/passwd",
                         "vysuser:x:4242:4242::/nonexistent:/bin/sh\n"
                         "vysempty:x:4243:4242::/nonexistent:/bin/sh\n") &&
              AppendFile("/etc/group", "vystest:x:4242:\n") &&
              AppendFile("/etc/shadow",
                         "vysuser:" + sha + ":19000:0:99999:7:::\n"
                         "vysempty::19000:0:99999:7:::\n") &&
              WriteFile("/etc/pam.d/vys-unix",
                        // the delay is PAM's failure delay; the check must not sleep it
                        "auth     required pam_faildelay.so delay=20000000\n"
                        "auth     required pam_unix.so\n"
                        "account  required pam_unix.so\n",
                        0644) &&
              WriteFile("/etc/pam.d/vys-deny",
                        "auth     required pam_deny.so\n"
                        "account  required pam_permit.so\n",
                        0644) &&
              WriteFile("/etc/pam.d/vys-access",
                        "auth     required pam_unix.so\n"
                        "account  required pam_access.so accessfile=/etc/vys-access.conf\n",
                        0644) &&
              WriteFile("/etc/vys-access.conf", "-:ALL:10.9.9.9\n+:ALL:ALL\n", 0644) &&
              WriteFile("/etc/pam.d/vys-badmodule", "auth required pam_vys_no_such_module.so\n", 0644) &&
              (unlink("/etc/pam.d/other") == 0 || errno == ENOENT);
    return ok ? "" : "test host setup failed";
}

// Runs one clear-text check and returns "" if the result is Want, otherwise a line that names the
// service, the user and the code. Callers append these, so one run reports all of its mismatches.
std::string Check(const char *Service, const char *User, const char *Password, const char *RHost, int Want)
{
    // The service is chosen through the environment, which persists between calls, so a null
    // Service must remove the variable to get the default and not the previous caller's choice.
    if (Service != nullptr)
        setenv("JX_PAM_SERVICE", Service, 1);
    else
        unsetenv("JX_PAM_SERVICE");
    // For a user that is not in the passwd file getpwnam gives null, and the check has to refuse
    // such a user without an entry.
    int rc = VysValidateCTextPasswd(User, Password, getpwnam(User), RHost);
    if (rc != Want)
        return std::string(Service ? Service : "(default)") + " " + User + ": rc " + std::to_string(rc) + "\n";
    return "";
}

double Seconds()
{
    timespec t;
    // The monotonic clock is not affected when the time of day is set, so differences between two
    // readings are real elapsed time.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(Pam, AcceptsRightPassword)
{
    // The body runs in a forked child, where a failed EXPECT would be recorded only in the child's
    // memory. It therefore returns its findings as text, and the parent compares that with "".
    EXPECT_EQ(RunWithPrivateEtc([] {
                  std::string r = InstallTestHost();
                  if (!r.empty()) return r;
                  r += Check("vys-unix", "vysuser", "Corr3ct-horse", "127.0.0.1", VYS_OK);
                  r += Check(nullptr, "vysuser", "Corr3ct-horse", "127.0.0.1", VYS_OK);   // "login"
                  return r;
              }),
              "");
}

// A refusal by PAM stands: the shadow file is not consulted, PAM stays on,
// and PAM's failure delay is not slept (the stack asks for 20 seconds).
TEST(Pam, RefusalStands)
{
    EXPECT_EQ(RunWithPrivateEtc([] {
                  std::string r = InstallTestHost();
                  if (!r.empty()) return r;
                  double t0 = Seconds();
                  r += Check("vys-unix", "vysuser", "wrong", "127.0.0.1", VYS_EUSERCHECK);
                  // The stack's delay of 20000000 microseconds is 20 seconds. The bound of 10
                  // leaves room for a slow machine and still lies well below a delay that was
                  // slept.
                  if (Seconds() - t0 > 10) r += "failure delay was slept\n";
                  r += Check("vys-unix", "nosuchuser", "x", "127.0.0.1", VYS_EUSERCHECK);
                  r += Check("vys-unix", "vysempty", "", "127.0.0.1", VYS_EUSERCHECK);
                  // The shadow file would accept this password, so a fallback after PAM's refusal
                  // would show up here as VYS_OK.
                  r += Check("vys-deny", "vysuser", "Corr3ct-horse", "127.0.0.1", VYS_EUSERCHECK);
                  // A service file that names a module that cannot be loaded still counts as
                  // configured, so this too is a refusal and not a case for the shadow file.
                  r += Check("vys-badmodule", "vysuser", "Corr3ct-horse", nullptr, VYS_EUSERCHECK);
                  r += Check("vys-unix", "vysuser", "Corr3ct-horse", "127.0.0.1", VYS_OK);
                  return r;
              }),
              "");
}

// Account management runs after authentication; PAM_RHOST is the caller's address.
TEST(Pam, AccountCheckSeesCallerAddress)
{
    EXPECT_EQ(RunWithPrivateEtc([] {
                  std::string r = InstallTestHost();
                  if (!r.empty()) return r;
                  r += Check("vys-access", "vysuser", "Corr3ct-horse", "10.9.9.9", VYS_EUSERCHECK);
                  r += Check("vys-access", "vysuser", "Corr3ct-horse", "127.0.0.1", VYS_OK);
                  return r;
              }),
              "");
}

// A service without a configuration (and no "other") leaves the decision to
// the shadow file for that attempt only: the next attempt on a configured
// service is PAM's again, and a stack that refuses refuses.
TEST(Pam, MissingServiceFallsBackToShadowPerAttempt)
{
    EXPECT_EQ(RunWithPrivateEtc([] {
                  std::string r = InstallTestHost();
                  if (!r.empty()) return r;
                  r += Check("vys-nosuch", "vysuser", "wrong", nullptr, VYS_EUSERCHECK);
                  r += Check("vys-nosuch", "vysuser", "Corr3ct-horse", nullptr, VYS_OK);
                  r += Check("vys-nosuch", "vysempty", "", nullptr, VYS_EUSERCHECK);
                  // Comes directly after attempts that fell back. If the fallback stayed in force,
                  // the shadow file would accept this right password.
                  r += Check("vys-deny", "vysuser", "Corr3ct-horse", nullptr, VYS_EUSERCHECK);
                  r += Check("vys-nosuch", "vysuser", "Corr3ct-horse", nullptr, VYS_OK);
                  // With "other" present the service is PAM's, and other denies.
                  if (!WriteFile("/etc/pam.d/other", "auth required pam_deny.so\naccount required pam_deny.so\n", 0644))
                      return std::string("other");
                  // The same call returned VYS_OK two steps earlier; the new file "other" is the
                  // only change between them.
                  r += Check("vys-nosuch", "vysuser", "Corr3ct-horse", nullptr, VYS_EUSERCHECK);
                  return r;
              }),
              "");
}

TEST(Pam, ScrambledFormAndHashes)
{
    EXPECT_EQ(RunWithPrivateEtc([] {
                  std::string r = InstallTestHost();
                  if (!r.empty()) return r;
                  // Set by hand because this test calls the checks without Check. The variable
                  // exists only in the child's environment.
                  setenv("JX_PAM_SERVICE", "vys-unix", 1);
                  // The Shadow fixture is not used here, so the scrambling parameters have to be
                  // set before Roquet is called.
                  if (ScrSetParams(&ScrDefaultParams) != VYS_OK) return std::string("params");
                  char form[64];
                  int n;
                  if (Roquet('r', "Corr3ct-horse", &n, form, sizeof form) != VYS_OK) return std::string("roquet");
                  if (VysValidateEncryptPasswd("vysuser", form, nullptr, "127.0.0.1") != VYS_OK)
                      r += "scrambled form refused\n";
                  // This form is produced in the regular way from a password that differs in its
                  // last letter only, so the refusal comes from the password check and not from a
                  // malformed form.
                  if (Roquet('r', "Corr3ct-horsE", &n, form, sizeof form) != VYS_OK) return std::string("roquet");
                  if (VysValidateEncryptPasswd("vysuser", form, nullptr, "127.0.0.1") != VYS_EUSERCHECK)
                      r += "wrong scrambled form accepted\n";
                  // The stored hash itself is no password.
                  std::string sha = Hash("Corr3ct-horse", "$6$vystestsalt$");
                  // The same password and setting as in InstallTestHost give exactly the text
                  // stored in the private shadow file.
                  if (VysValidateCTextPasswd("vysuser", sha.c_str(), nullptr, "127.0.0.1") != VYS_EUSERCHECK)
                      r += "hash accepted\n";
                  if (VysValidateCTextPasswd("vysuser", "Corr3ct-horse", nullptr, "127.0.0.1") != VYS_OK)
                      r += "right password refused after the hash\n";
                  return r;
              }),
              "");
}

// ---- Stacks whose modules fork and wait --------------------------------------------

// The caller ignores SIGCHLD, as hubd does: a module that waits for its
// own child must still see it end. pam_exec runs a script that counts its
// runs; pam_listfile admits the listed users; pam_unix checks the password.
// Every attempt runs the script once; a module that fails with a system
// error refuses the attempt; no process is left behind.
std::string ForkingStack()
{
    std::string r = InstallTestHost();
    if (!r.empty()) return r;
    bool ok = AppendFile("/etc/passwd", "vysother:x:4244:4242::/nonexistent:/bin/sh\n") &&
              AppendFile("/etc/shadow", "vysother:" + Hash("Corr3ct-horse", "$6$vystestsalt$") + ":19000::::::\n") &&
              WriteFile("/etc/vys-count.sh", "#!/bin/sh\necho run >> /tmp/vys-count\nexit 0\n", 0755) &&
              WriteFile("/etc/vys-fail.sh", "#!/bin/sh\nexit 3\n", 0755) &&
              WriteFile("/etc/vys-allowed", "vysuser\n", 0644) &&
              WriteFile("/etc/pam.d/vys-forking",
                        "auth     required pam_exec.so quiet /etc/vys-count.sh\n"
                        "auth     required pam_listfile.so item=user sense=allow file=/etc/vys-allowed onerr=fail\n"
                        "auth     required pam_unix.so\n"
                        "account  required pam_unix.so\n",
                        0644) &&
              WriteFile("/etc/pam.d/vys-syserr",
                        "auth     required pam_exec.so quiet /etc/vys-fail.sh\n"
                        "auth     required pam_unix.so\n"
                        "account  required pam_unix.so\n",
                        0644);
    if (!ok) return "stack setup failed";
    // With SIGCHLD ignored the kernel discards ended children at once, and a waitpid for them
    // fails with ECHILD. A module would then miss its script's exit status unless the check itself
    // provides for this.
    signal(SIGCHLD, SIG_IGN);
    // Counts the lines that the script has appended. Before the first run the file does not exist,
    // and that counts as 0.
    auto runs = [] {
        std::string c;
        FILE *f = fopen("/tmp/vys-count", "re");
        if (f == nullptr) return 0;
        int n = 0, ch;
        while ((ch = fgetc(f)) != EOF) n += ch == '\n';
        fclose(f);
        return n;
    };
    // A failing "required" module does not stop the stack, and pam_exec stands first, so refused
    // attempts on vys-forking also count one run. The vys-syserr stack runs a different script,
    // which writes nothing and exits with 3, hence 0 runs; its password is right, so only that
    // exit status can cause the refusal.
    struct Case { const char *service, *user, *password; int want; int runs; } cases[] = {
        {"vys-forking", "vysuser", "Corr3ct-horse", VYS_OK, 1},
        {"vys-forking", "vysuser", "wrong", VYS_EUSERCHECK, 1},
        {"vys-forking", "vysother", "Corr3ct-horse", VYS_EUSERCHECK, 1},   // not on the list
        {"vys-forking", "nosuchuser", "Corr3ct-horse", VYS_EUSERCHECK, 1},
        {"vys-syserr", "vysuser", "Corr3ct-horse", VYS_EUSERCHECK, 0},     // the module's system error
        {"vys-forking", "vysuser", "Corr3ct-horse", VYS_OK, 1},            // and nothing was switched off
    };
    for (const Case &c : cases) {
        int before = runs();
        r += Check(c.service, c.user, c.password, "127.0.0.1", c.want);
        // The difference matters, not the total: a stack run twice for one attempt would give 2
        // here, even if the result code were right.
        if (runs() - before != c.runs)
            r += std::string(c.service) + " " + c.user + ": script ran " + std::to_string(runs() - before) +
                 " times\n";
    }
    // Nothing of the checks is left: no child, no zombie.
    std::string kids = ChildrenOf(getpid());
    if (!kids.empty()) r += "left behind: " + kids + "\n";
    return r;
}

TEST(Pam, ModulesThatForkAndWait)
{
    EXPECT_EQ(RunWithPrivateEtc(ForkingStack), "");
}

}  // namespace
