// The add command: one new route entry through a dialogue, appended to the
// route file at the commit.
#include "tabler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include "vys_shword.h"

namespace {

// The first table row for Net wins, and an unlisted network gets the tcp0 device, so the result is
// never null. add_device cuts the nine characters "/dev/vys/" off the front and one more off the
// end, so a table device needs that prefix and at least one character after it.
const char *DefaultDevice(tb_net Net)
{
    for (const tb_net_device &d : TbNetDevices)
        if (d.Net == Net) return d.Device;
    return "/dev/vys/tcp0";
}

// Provider digits (HwType).
enum : char { P_TELVA2 = '0', P_TCP = '1', P_RETIX = '2', P_LOOP = '3', P_KESTRIX = '5', P_QVL = '6', P_SUNLINK = '8' };

const char Used[] = "\nname already defined in ROUTE-FILE.\n";

// Another entry named Name whose letter is not Allowed (0: none is).
bool Taken(const std::string &T, const std::string &Name, char Allowed)
{
    // The index is built afresh from T, so the same test serves file_buffer before the questions
    // and the reread text at the commit. With Allowed 'L', an entry "A:L:" leaves the name A free
    // while "A:Q:" takes it.
    for (const sys_entry &e : IndexRouteText(T))
        if (EntryName(T, e.Start) == Name && (Allowed == 0 || EntryLetter(T, e.Start) != Allowed)) return true;
    return false;
}

// One matching entry is enough, since a name may head both a Q and an L entry. add_Q and add_U
// only warn on the answer, whereas LocalFree refuses on it.
bool HasKind(const std::string &T, const std::string &Name, const char *Letters)
{
    for (const sys_entry &e : IndexRouteText(T))
        if (EntryName(T, e.Start) == Name && strchr(Letters, EntryLetter(T, e.Start)) != nullptr) return true;
    return false;
}

// A name the reader takes as it stands.
std::string AskName(const char *Prompt)
{
    for (;;) {
        std::string n = get_input(80, Prompt);
        if (!n.empty() && TbNameOk(n)) return n;
    }
}

// A field line "\t:TEXT:" the reader takes: at most 79 characters, no ':' in TEXT.
bool FieldOk(const std::string &Text)
{
    // The 3 stands for the tab and the two colons, so a text of 76 characters just fits. A refusal
    // prints its complaint here, and callers repeat the message only for tests of their own.
    if (TbLineOk(Text.size() + 3) && Text.find(':') == std::string::npos) return true;
    printf("%s", ReaderComplaint);
    return false;
}

// Gives a byte count as at least two upper-case hexadecimal digits: 10 becomes "0A" and 20 becomes
// "14". Callers pass half the number of digits.
std::string Hex2(size_t N)
{
    char b[24];
    snprintf(b, sizeof b, "%02zX", N);
    return b;
}

// An empty or longer answer fails, so after a menu loop has ended a[0] exists and can be used to
// index a table.
bool OneOf(const std::string &A, char Lo, char Hi) { return A.size() == 1 && A[0] >= Lo && A[0] <= Hi; }

// The comment lines every entry ends with.
std::string Comment()
{
    for (;;) {
        std::string c = get_input(79, "comment :");
        // The 1 counts the leading '#'. An empty answer is accepted and gives the two lines "#"
        // and "#".
        if (TbLineOk(c.size() + 1)) return "#" + c + "\n#\n";
        printf("%s", ReaderComplaint);
    }
}

// Shows the new entry, asks, and appends it under the lock after Recheck
// has looked at the file as it is then.
bool Commit(const std::string &Entry, const std::function<bool(const std::string &Now)> &Recheck)
{
    // The entry is shown and confirmed before TbCommit takes the lock, so the lock is not held
    // while the operator decides. The file can change in that time, which is why the name test
    // made before the questions has to be repeated in Recheck.
    display_system(Entry, 0, Entry.size());
    if (commit_entry() != 0) return false;
    return TbCommit(TB_ROUTE, route_file, [&](std::string &T) {
               // T is the text TbCommit has just read under the lock, not file_buffer. Returning
               // -1 makes TbCommit drop the change and leave the file as it was.
               if (!Recheck(T)) {
                   printf("\nnot committed.\n");
                   return -1;
               }
               // Without this, an entry added after an unfinished last line would become part of
               // that line. An empty file gets no line feed in front.
               if (!T.empty() && T.back() != '\n') T += '\n';
               T += Entry;
               return 0;
           }, nullptr, TB_APPEND) == 0;
}

// Serves as the Recheck of most commits: it is Taken reversed, with the message printed on
// refusal.
bool NotTaken(const std::string &T, const std::string &Name, char Allowed)
{
    if (!Taken(T, Name, Allowed)) return true;
    printf("%s", Used);
    return false;
}

// ---- destinations and listening entries ---------------------------------------------

std::string add_device(tb_net Net)
{
    const std::string def = DefaultDevice(Net);
    printf("\ndefault device : %s", def.c_str());
    if (!TbYes("\nalter default ? [y,(n),q] :")) return def;
    printf("\nDevices present :\n");
    // Leaves the driver name without its unit digit: "/dev/vys/tcp0" gives "tcp", so tcp0, tcp1
    // and so on are listed. A directory that cannot be opened only leaves the list empty.
    const std::string like = def.substr(strlen("/dev/vys/"), def.size() - strlen("/dev/vys/") - 1);
    if (DIR *d = opendir("/dev/vys")) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, like.c_str(), like.size()) == 0) printf("\n\t/dev/vys/%s", e->d_name);
        closedir(d);
    }
    for (;;) {
        std::string dev = get_input(60, "\nnew device [q] :");
        // A ':' would end the device field early, since the entry's fields are split at colons.
        // The name is not compared with the devices listed above.
        if (!dev.empty() && dev.size() <= 49 && dev.find(':') == std::string::npos) return dev;
        printf("%s", ReaderComplaint);
    }
}

char AskProvider(tb_machine Family, bool Tcp)
{
    char def = P_RETIX;
    const char *shown = "\n\ndefault : Retix";
    struct stat st;
    // The order of these tests matters: a TCP network gets the TCP default on whatever machine
    // family, so the family tests below apply to the other networks only.
    if (Tcp || Family == TB_I386) {
        def = P_TCP;
        shown = "\n\ndefault : TCP";
    } else if (Family == TB_SUN) {
        bool kestrix = stat("/usr/kestrix", &st) == 0 && S_ISDIR(st.st_mode);
        def = kestrix ? P_QVL : P_SUNLINK;
        shown = kestrix ? "\n\ndefault : QVL" : "\n\ndefault : SUNLINK";
    } else if (Family == TB_M88K) {
        def = P_KESTRIX;
        shown = "\n\ndefault : KESTRIX";
    } else if (Family == TB_AIX) {
        def = P_QVL;
        shown = "\n\ndefault : QVL";
    }
    // Menu order differs from the order of the provider digits, so the answer indexes this table:
    // '3' picks P_TCP, which is written as '1', and '4' picks P_KESTRIX, written as '5'. A new
    // menu line needs its place here and a wider range in OneOf.
    static const char Picks[] = {P_TELVA2, P_RETIX, P_TCP, P_KESTRIX, P_QVL, P_SUNLINK};
    for (;;) {
        printf("\nProvider type\n\n1. TELVA2\n2. Retix\n3. TCP\n4. KESTRIX\n5. QVL\n6. SUNLINK OSI%s", shown);
        std::string a = get_input(2, "\nenter type [q] :");
        if (a.empty()) return def;
        if (OneOf(a, '1', '6')) return Picks[a[0] - '1'];
    }
}

std::string AskHex(int Size, const char *Prompt)
{
    for (;;) {
        std::string a = get_input(Size, Prompt);
        // is_string_hex answers 0 for a match. The digits go back as typed, and an odd count
        // passes here because get_nsap tests the length of the whole NSAP.
        if (is_string_hex(a) == 0) return a;
        printf("%s", HexComplaint);
    }
}

std::string TypeEthernet()
{
    for (;;) {
        std::string a = get_input(14, "Ethernet address [q] :");
        // The length is tested first, so a[1] below exists. That is the low digit of the first
        // byte, and an even one means the group bit is clear: "080020010203" passes,
        // "010020010203" does not.
        if (a.size() != 12) {
            printf("\n12 digits only.");
        } else if (is_string_hex(a) != 0) {
            printf("%s", HexComplaint);
        } else if (strchr("02468aAcCeE", a[1]) == nullptr) {
            printf("\neven address only.");
        } else {
            StringToUpperCase(a);
            return a;
        }
    }
}

// Runs Command through a pipe (a fixed PATH) and gives its output: 0, 1 when
// it failed, -1 when it could not be started.
int Discover(const std::string &Command, std::string *Out)
{
    // The shell interprets Command, so outside text placed in it must be quoted first, as
    // DiscoverEthernet does with the node name.
    std::string cmd = "PATH=/usr/sbin:/usr/bin:/sbin:/bin; export PATH; " + Command;
    FILE *p = popen(cmd.c_str(), "re");
    if (p == nullptr) return -1;
    char buf[512];
    size_t n;
    Out->clear();
    // Reading goes on after the limit with the rest thrown away, so that a talkative tool can
    // finish instead of failing on a closed pipe. The limit is tested before the append, so Out
    // may pass 8192 by less than one buffer.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (Out->size() < 8192) Out->append(buf, n);
    int st = pclose(p);
    // No output counts as failure even with exit status 0. For a command ending in "| grep", the
    // status is grep's, so a missing line gives 1.
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0 && !Out->empty() ? 0 : 1;
}

// The 12 hexadecimal digits at the start of S (after blanks), or "".
std::string Twelve(const std::string &S, size_t At)
{
    // Accepting npos lets callers hand over the result of a find without testing it.
    if (At == std::string::npos) return "";
    At = S.find_first_not_of(" \t", At);
    // Fewer than 12 characters left gives "". Of a longer run only the first 12 are taken, and
    // what follows them is not examined.
    if (At == std::string::npos || S.size() - At < 12) return "";
    std::string h = S.substr(At, 12);
    return is_string_hex(h) == 0 ? h : "";
}

// The host's own address as the provider's tool reports it, or "".
std::string DiscoverEthernet(char Provider, bool *Failed)
{
    std::string out, eth;
    // Starting at 1 makes an early break, such as a failed uname, end in the "unable to obtain"
    // message below.
    int rc = 1;
    *Failed = false;
    switch (Provider) {
    case P_TELVA2:
        rc = Discover("enetinfo", &out);
        if (rc == 0) {
            size_t dot = out.find('.');
            // The digits are sought after the first dot, past further dots and blanks: "address .
            // . . 080020010203" yields "080020010203".
            if (dot != std::string::npos) eth = Twelve(out, out.find_first_not_of(" .", dot));
        }
        break;
    case P_RETIX:
        rc = Discover("/usr/bin/osi/mac 2>/dev/null | grep Physical", &out);
        // The second path is tried only when the first command ran and failed or printed nothing.
        // After -1 no pipe could be started, so another attempt is not made.
        if (rc == 1) rc = Discover("/usr/marlo/transport/bin/mac 2>/dev/null | grep Physical", &out);
        if (rc == 0) {
            size_t colon = out.find(':');
            if (colon != std::string::npos) eth = Twelve(out, colon + 1);
        }
        break;
    case P_KESTRIX:
        rc = Discover("grep 8010 /usr/etc/osi/mac374_pm.2", &out);
        if (rc == 0 && out.size() > 11) eth = Twelve(out, 11);
        break;
    case P_SUNLINK: {
        utsname u;
        char word[600];
        // The node name becomes part of a shell command, so it has to pass through VysShellWord
        // first. If either call fails, rc is still 1 and the address is reported as unobtainable.
        if (uname(&u) != 0 || VysShellWord(word, sizeof word, u.nodename) != 0) break;
        rc = Discover(std::string("arp ") + word, &out);
        if (rc != 0) break;
        // The fourth field: the hardware address, its bytes split at ':'.
        char f[4][128] = {};
        // The width 127 leaves room for the terminating zero in each 128-byte field. With fewer
        // than four words eth stays empty, which counts as failure below although rc is 0.
        if (sscanf(out.c_str(), "%127s %127s %127s %127s", f[0], f[1], f[2], f[3]) != 4) break;
        std::string mac = f[3];
        size_t at = 0;
        while (at <= mac.size()) {
            size_t c = mac.find(':', at);
            std::string b = mac.substr(at, c == std::string::npos ? std::string::npos : c - at);
            // A byte printed as one digit gets its leading zero back: "8:0:20:1:2:3" becomes
            // "080020010203". Anything that does not end as 12 hexadecimal digits is cleared after
            // the loop.
            eth += (b.size() == 1 ? "0" : "") + b;
            if (c == std::string::npos) break;
            at = c + 1;
        }
        if (eth.size() != 12 || is_string_hex(eth) != 0) eth.clear();
        break;
    }
    default:
        // The TCP, QVL and loopback providers have no discovery here. Failed stays false, so
        // get_ethernet offers the zeros as the default, which the operator may alter.
        return "000000000000";
    }
    if (rc == -1) {
        printf("\ncannot open ethernet file for reading.\n");
        *Failed = true;
    } else if (rc != 0 || eth.empty()) {
        printf("\nunable to obtain ethernet address.\n");
        *Failed = true;
    }
    return eth;
}

// Discovery reports this host's address, so it can serve a listening entry only; a destination's
// address has to be typed. When discovery fails, the operator types it as well. Apart from the
// zeros of a loopback network, the digits come back in upper case by either way.
std::string get_ethernet(bool Dest, char Provider, tb_net Net)
{
    if (Net == NET_LOOP) return "000000000000";
    if (Dest) return TypeEthernet();
    bool failed = false;
    std::string eth = DiscoverEthernet(Provider, &failed);
    if (failed) return TypeEthernet();
    StringToUpperCase(eth);
    printf("\ndefault ethernet address : %s\n", eth.c_str());
    if (TbYes("\nalter default ? [y,(n),q] :")) return TypeEthernet();
    printf("\nEthernet address is %s\n", eth.c_str());
    return eth;
}

// The result is the byte count in hexadecimal, a comma and the digits. The default form has 6 + 12
// + 2 = 20 digits, which is 10 bytes, so it returns "0A,490001080020010203" followed by "01".
std::string get_nsap(bool Dest, char Provider, tb_net Net)
{
    static const char Dsp[] = "\nDomain Specific Part : [q] :";
    for (;;) {
        std::string afi = get_input(10, "\nAuthority & Format Identifier : default 49 [q] :");
        std::string nsap;
        if (afi.empty() || afi == "49") {
            if (!TbYes("change NSAP format ? : default 490001<ethernet_address>01 [y,(n),q] :"))
                nsap = "490001" + get_ethernet(Dest, Provider, Net) + "01";
            else
                nsap = "49" + AskHex(60, Dsp);
        } else if (afi == "37") {
            std::string idi;
            for (;;) {
                idi = get_input(20, "\nInitial Domain Identifier [q] :");
                if (is_string_dec(idi) == 0 && idi.size() <= 14) break;
                printf("\nDecimal digits only, maximum of 14.\n");
            }
            nsap = "37" + idi + AskHex(60, Dsp);
        } else if (afi.size() == 2 && is_string_dec(afi) == 0) {
            std::string idi = get_input(20, "\nInitial Domain Identifier [q] :");
            nsap = afi + idi + AskHex(60, Dsp);
        } else {
            printf("\nTwo decimal digits only.\n");
            continue;
        }
        // Two digits make one byte, and Hex2 below is given half the length, so an odd count
        // cannot be described. The dialogue then starts again from the first identifier.
        if (nsap.size() % 2 != 0) {
            printf("\nNSAP not an even number of chars.\n");
            continue;
        }
        printf("\nNSAP is %s\n", nsap.c_str());
        return Hex2(nsap.size() / 2) + "," + nsap;
    }
}

// Only a null network with a provider other than SUNLINK leads to the question. TCP networks do
// not come here, because transport_add builds their address with TcpAddress.
std::string get_lsap(char Provider, tb_net Net)
{
    if (Net == NET_LOOP) return "FE";
    if (Net == NET_FULL || Provider == P_SUNLINK) return "00";
    for (;;) {
        std::string a = get_input(10, "\nLSAP : default FE [q] :");
        if (a.empty()) return "FE";
        if (a.size() != 2) printf("\n2 digits only.");
        else if (is_string_hex(a) != 0) printf("%s", HexComplaint);
        else return a;
    }
}

std::string AskTsap(const std::string &Default, bool Loop)
{
    char q[80];
    snprintf(q, sizeof q, "change TSAP address ? : default %s [y,(n),q] :", Default.c_str());
    // Loop is tested first, so a loopback entry takes the default without a question.
    if (Loop || !TbYes(q)) return Default;
    for (;;) {
        std::string a = get_input(40, "\nTSAP [q] :");
        if (is_string_hex(a) != 0) {
            printf("%s", HexComplaint);
        } else if (a.empty() || a.size() % 2 != 0) {
            printf("\neven number of digits only.");
        } else {
            // The stored form is the byte count, a comma and the digits: "0203" becomes "02,0203".
            // TbTsapKept prints its own complaint, so a refusal just asks again.
            std::string tsap = Hex2(a.size() / 2) + "," + a;
            if (TbTsapKept(tsap)) return tsap;
        }
    }
}

// Port and host name of a TCP network.
std::string TcpAddress(bool Dest, const std::string &DefaultPort)
{
    // A destination may name any port from 1 up, a listening entry only those from 1024.
    const int low = Dest ? 1 : 1024;
    char q[64];
    snprintf(q, sizeof q, "\nport number : default %s :", DefaultPort.c_str());
    std::string port;
    for (;;) {
        port = get_input(10, q);
        if (port.empty()) {
            port = DefaultPort;
            break;
        }
        // The length test keeps std::stol within range, and -1 fails the range test below. Leading
        // zeros go when the number is written back: "01203" is stored as "1203".
        long v = is_string_dec(port) == 0 && port.size() <= 5 ? std::stol(port) : -1;
        if (v >= low && v <= 65535) {
            port = std::to_string(v);   // as the reader writes it
            break;
        }
        printf("\nport is a number between %d and 65535", low);
    }
    for (;;) {
        std::string host = get_input(80, "\nhost name :");
        if (host.empty()) continue;
        // FieldOk's limit of 76 covers port, slash and host, so a four-digit port leaves 71
        // characters for the host. The separate 73 matters only with a one-digit port.
        if (host.size() <= 73 && FieldOk(port + "/" + host)) return port + "/" + host;
        if (host.size() > 73) printf("%s", ReaderComplaint);
    }
}

std::string OptionalCud()
{
    for (;;) {
        std::string a = get_input(80, "Call User Data (hexadecimal) : default none [q] :");
        // An empty answer means no data and is accepted before the digits are tested. Up to 25
        // digits pass, and the count need not be even.
        if (a.empty() || (is_string_hex(a) == 0 && a.size() <= 25)) return a;
        printf("input not hexadecimal\n");
    }
}

std::string X121(const char *Prompt)
{
    for (;;) {
        std::string a = get_input(80, Prompt);
        // No length is tested here; transport_add measures the finished info line and repeats the
        // questions if it is too long.
        if (is_string_dec(a) == 0) return a;
        printf("address must be decimal\n");
    }
}

std::string NoBlank(const char *Prompt, bool Required)
{
    for (;;) {
        std::string a = get_input(80, Prompt);
        // Blanks separate the parts of the info line, so one inside an answer would shift the
        // parts after it. An optional answer may be empty, and the caller then leaves that part
        // out.
        if (a.find(' ') == std::string::npos && (!Required || !a.empty())) return a;
    }
}

// Network info of a character-mode destination.
std::string OutprintInfo()
{
    if (!TbYes("Is this destination either for use by outprint (Spoolgate) or for a device which requires\n"
               "Call User Data (eg. Dravon) ? [y,(n),q] :"))
        return "BEX";
    std::string a = get_input(2, "outprint type\n\n1. Telnet\n2. KDP 'FF'\n3. SPAG Y/13\n4. ZDX\n5. LPR\n\n"
                                 "Other types\n\n6. DV (Dravon)\n7. General CUD\n\nenter type : default raw [q] :");
    // An empty or longer answer gives 0, which reaches the default case and leaves plain "BEX".
    const char pick = a.size() == 1 ? a[0] : 0;
    std::string info = "BEX";
    switch (pick) {
    case '1': info = "BEX TNET"; break;
    case '2': {
        info = "BEX FF";
        std::string cud = OptionalCud();
        if (!cud.empty()) info += "/" + cud;
        break;
    }
    case '3': {
        info = "BEX Y13";
        std::string called = X121("Called X121 address : default none [q] :");
        // The calling address is asked for only after a called one, since nothing but their order
        // in the line tells the two apart.
        if (!called.empty()) {
            info += " " + called;
            std::string calling = X121("Calling X121 address : default none [q] :");
            if (!calling.empty()) info += " " + calling;
        }
        break;
    }
    case '4': {
        std::string level;
        // Only the first character counts: "1x" is accepted and stored as "1".
        do level = get_input(80, "ZDX Connection Level [0/1/q] :");
        while (level.empty() || (level[0] != '0' && level[0] != '1'));
        info = "BEX ZDX " + level.substr(0, 1);
        std::string sysid = NoBlank("System identifier name : default none [q] :", false);
        if (!sysid.empty()) info += " " + sysid;
        std::string cud = OptionalCud();
        if (!cud.empty()) info += "/" + cud;
        break;
    }
    case '5': {
        info = "BEX LPR " + NoBlank("Target Printer Name [q] :", true);
        std::string spool = NoBlank("Local Spool Directory : default /tmp [q] :", false);
        // With an empty answer nothing is written for the directory; the /tmp named in the prompt
        // does not appear in the entry.
        if (!spool.empty()) info += " " + spool;
        break;
    }
    case '6':
    case '7': {
        std::string cud;
        // Data is required for both choices, and they differ only in the word before it: "BEX DV
        // C0" for 6, "BEX C0" for 7.
        do cud = get_input(80, "Call User Data (hexadecimal) : [q] :");
        while (cud.empty() || is_string_hex(cud) != 0);
        info = std::string("BEX ") + (pick == '6' ? "DV " : "") + cud;
        break;
    }
    default: break;
    }
    return info;
}

// Builds the entry piece by piece in t: head line, device line, address line, info line, comment.
// A TCP socket destination A outside character mode becomes "A:D:", "\t:/dev/vys/tcp0:1 1:",
// "\t:1203/hostb:" and "\t::", followed by the comment lines. Nothing reaches the file before
// Commit, so leaving earlier changes nothing.
void transport_add(bool Dest)
{
    const std::string name = AskName("\nEnter System Name [q] :");
    // This early test spares the operator the questions for a name in use. The one that decides is
    // NotTaken at the commit.
    if (sys_name_exists(name)) {
        printf("%s", Used);
        return;
    }
    std::string t = name + (Dest ? ":D:\n\t" : ":*:\n\t");
    tb_machine family;
    if (machine_type(&family) != 0) return;
    std::string a;
    do a = get_input(2, "\nnetwork type\n\n1. null\n2. full\n3. local loopback\n4. tcp (TLI)\n5. tcp (SOCKET)"
                        "\n\nEnter type [q] :");
    while (!OneOf(a, '1', '5'));
    // Choices 4 and 5 are the same network and differ only in iface, "0" for TLI and "1" for
    // sockets.
    static const tb_net Nets[] = {NET_NULL, NET_FULL, NET_LOOP, NET_TCP, NET_TCP};
    const tb_net net = Nets[a[0] - '1'];
    const char *iface = a[0] == '5' ? "1" : "0";
    t += ":" + add_device(net) + ":" + iface + " ";
    const bool loop = net == NET_LOOP, tcp = net == NET_TCP;
    const char prov = loop ? static_cast<char>(P_LOOP) : AskProvider(family, tcp);
    t += prov;
    t += ":\n\t:";

    const bool charMode = !loop && TbYes("Is it a character mode entry ? [y,(n),q] :");
    int kvl = 0;
    if (!charMode && !Dest && TbYes("Is it an KVL entry ? [y,(n),q] :")) {
        // This reuses a, so whatever depends on the network choice, net and iface, has to be
        // worked out above.
        do a = get_input(2, "\nType\n\n1. RSA\n2. FTF\n3. ADI\n4. RPRINT\n\nenter type [q] :");
        while (!OneOf(a, '1', '4'));
        kvl = a[0] - '0';
    }

    std::string addr;
    if (tcp) {
        addr = TcpAddress(Dest, charMode ? "1202" : "1203");
    } else {
        // The address is TSAP/NSAP/Ethernet/LSAP and must fit one field line as a whole. If it
        // does not, its parts are asked for again.
        for (;;) {
            std::string tsap = AskTsap(charMode ? "02,0202" : "02,0203", loop);
            std::string nsap, eth = "000000000000";
            if (net == NET_NULL) {
                eth = get_ethernet(Dest, prov, net);
                // For a KESTRIX destination the NSAP is "01" and the Ethernet address, 14 digits
                // or 7 bytes: "07,01080020010203". A listening entry gets the empty "00,", and
                // other providers get "I".
                nsap = prov == P_KESTRIX ? (Dest ? "07,01" + eth : "00,") : "I";
            } else if (net == NET_FULL) {
                nsap = prov == P_KESTRIX && !Dest ? "00," : get_nsap(Dest, prov, net);
            } else {
                nsap = "I";
            }
            addr = tsap + "/" + nsap + "/" + eth + "/" + get_lsap(prov, net);
            if (FieldOk(addr)) break;
        }
    }
    t += addr + ":\n\t:";

    std::string info;
    for (;;) {
        static const char *const Kvl[] = {"", "RSA", "FTF", "ADI", "RPRINT"};
        // kvl can be non-zero only when charMode is false, so the two cases do not compete. The
        // words for listening entries are short; only the free answers in OutprintInfo can make
        // the line too long and bring the questions back.
        if (!Dest)
            info = kvl ? Kvl[kvl]
                       : charMode ? (TbYes("LINEID generation to use called TSAP instead of calling TSAP ? [y,(n),q] :")
                                         ? "BEX2"
                                         : "BEX")
                                  : "";
        else
            info = charMode ? OutprintInfo() : "";
        if (TbLineOk(info.size() + 3)) break;
        printf("%s", ReaderComplaint);
    }
    t += info + ":\n" + Comment();
    // The reminder appears only when a listening entry really was written, since Commit is false
    // after a refusal, a failed recheck or a failed write.
    if (Commit(t, [&](const std::string &Now) { return NotTaken(Now, name, 0); }) && !Dest)
        printf("\nplease start new listening entry with vyslisten utility.");
}

// ---- the other kinds ------------------------------------------------------------------

void add_Q()
{
    std::string name;
    for (;;) {
        name = AskName("\nEnter System Name [q] :");
        // An L entry may share its name with a Q entry, hence 'L' here and 'Q' in add_QuandelX and
        // add_BlmX. Any other entry of that name, another Q included, brings the question back.
        if (!Taken(file_buffer, name, 'L')) break;
        printf("%s", Used);
    }
    std::string dest, actual;
    for (;;) {
        dest = get_input(80, "\nEnter Destination system name to reference [q] :");
        // A comma divides the destination from the actual system in the stored field, so the name
        // itself may not contain one.
        if (!dest.empty() && dest.size() <= VYS_NAME_MAX && dest.find(',') == std::string::npos && FieldOk(dest)) break;
        if (!dest.empty()) printf("%s", ReaderComplaint);
    }
    // A Q entry may name a destination, alternative hosts or a heartbeat.
    if (!HasKind(file_buffer, dest, "DUH")) printf("\nWarning: %s is not already defined in the ROUTE-FILE\n", dest.c_str());
    for (;;) {
        actual = get_input(80, "\nEnter actual system to reference or return for default [q] :");
        // The two names share one field, so they are measured together: "B" and "C" are stored as
        // "B,C". An empty answer leaves out the comma too.
        if (actual.empty() || (actual.size() <= VYS_NAME_MAX && FieldOk(dest + "," + actual))) break;
        if (actual.size() > VYS_NAME_MAX) printf("%s", ReaderComplaint);
    }
    std::string t = name + ":Q:\n\t:" + dest + (actual.empty() ? "" : "," + actual) + ":\n" + Comment();
    (void)Commit(t, [&](const std::string &Now) { return NotTaken(Now, name, 'L'); });
}

// A path of at most Max characters on a field line.
bool PathFits(const std::string &P, size_t Max)
{
    // The limit is strict: with Max 50, a path of 49 characters is the longest accepted. With Max
    // 100, FieldOk's 76 is reached first.
    if (P.size() < Max && FieldOk(P)) return true;
    if (P.size() >= Max) printf("%s", ReaderComplaint);
    return false;
}

void add_QuandelX()
{
    const std::string name = AskName("\nEnter System Name [q] :");
    if (Taken(file_buffer, name, 'Q')) {
        printf("%s", Used);
        return;
    }
    std::string db, root, exe;
    do db = get_input(150, "\nEnter database path [q] :");
    while (TablerPath(db, '2') != 0 || !PathFits(db, 100));
    for (;;) {
        root = get_input(150, "\nEnter QUANROOT [q] :");
        // QUANROOT may stay empty, and a relative executable such as "bin/q" is then checked as
        // "/bin/q".
        if (root.empty() || (TablerPath(root, '2') == 0 && PathFits(root, 50))) break;
    }
    for (;;) {
        exe = get_input(150, "\nEnter path to quandel executable [q] :");
        if (exe.empty()) {
            exe = "-";
            break;
        }
        // A typed answer may not begin with '-', so a stored "-" can only come from an empty
        // answer.
        if (exe[0] == '-') continue;
        // As the server start uses it: relative to QUANROOT.
        const std::string full = exe[0] == '/' ? exe : root + "/" + exe;
        // The joined path is what gets checked, but the answer as typed is what gets measured and
        // stored, so a relative path stays relative in the entry.
        if (TablerPath(full, '4') == 0 && PathFits(exe, 100)) break;
    }
    std::string t = name + ":L:\n\t:" + db + ":\n\t:" + root + ":\n\t:" + exe + ":\n" + Comment();
    (void)Commit(t, [&](const std::string &Now) { return NotTaken(Now, name, 'Q'); });
}

// Writes the same L kind as add_QuandelX, but with the database and QUANROOT fields empty. The
// executable is required here, and a relative one is checked as if it began at "/" while being
// stored as typed.
void add_BlmX()
{
    const std::string name = AskName("\nEnter System Name [q] :");
    if (Taken(file_buffer, name, 'Q')) {
        printf("%s", Used);
        return;
    }
    std::string exe;
    for (;;) {
        exe = get_input(150, "\nEnter path to BelmarX executable [q] :");
        if (exe.empty()) continue;
        if (TablerPath(exe[0] == '/' ? exe : "/" + exe, '4') == 0 && PathFits(exe, 100)) break;
    }
    std::string t = name + ":L:\n\t::\n\t::\n\t:" + exe + ":\n" + Comment();
    (void)Commit(t, [&](const std::string &Now) { return NotTaken(Now, name, 'Q'); });
}

// Collects one field line per host and closes the list with an empty field. Hosts B with a timeout
// of 30 and C without one give "\t:B,30:", "\t:C:" and "\t::".
void add_U()
{
    const std::string name = AskName("\nEnter System Name [q] :");
    if (sys_name_exists(name)) {
        printf("%s", Used);
        return;
    }
    std::string lines;
    int hosts = 0;
    for (;;) {
        std::string h = get_input(80, "\nEnter Destination system name to reference or return when done [q] :");
        if (h.empty()) {
            // An empty answer ends the list only once a host has been accepted, so the entry
            // cannot be written without one.
            if (hosts > 0) break;
            printf("must have at least one alternative host\n");
            continue;
        }
        if (h.size() > VYS_NAME_MAX || h.find(',') != std::string::npos || !FieldOk(h)) {
            // FieldOk has already complained if it was the one to refuse; only the two tests
            // before it need a message.
            if (h.size() > VYS_NAME_MAX || h.find(',') != std::string::npos) printf("%s", ReaderComplaint);
            continue;
        }
        if (!HasKind(file_buffer, h, "DQH")) printf("\nWarning: system not found as a destination, Q or H entry.\n");
        std::string tmo;
        for (;;) {
            tmo = get_input(12, "\nEnter timeout value (seconds) or return for none [q] :");
            if (tmo.empty()) break;
            // At most nine digits go to std::stol, which keeps it in range. Anything else becomes
            // 0 and fails the test below, whose upper bound is 366 days or 31622400 seconds.
            long v = is_string_dec(tmo) == 0 && tmo.size() <= 9 ? std::stol(tmo) : 0;
            if (v > 0 && v <= 86400L * 366 && FieldOk(h + "," + tmo)) break;
            printf("invalid timeout value\n");
        }
        lines += "\t:" + h + (tmo.empty() ? "" : "," + tmo) + ":\n";
        ++hosts;
    }
    std::string t = name + ":U:\n" + lines + "\t::\n" + Comment();
    (void)Commit(t, [&](const std::string &Now) { return NotTaken(Now, name, 0); });
}

// The local host: one S entry, under a name no entry has.
bool LocalFree(const std::string &T, const std::string &Name)
{
    // A second S entry is refused whatever its name. The L test that follows only gives a more
    // exact message, because NotTaken with 0 would refuse that name too.
    for (const sys_entry &e : IndexRouteText(T))
        if (EntryLetter(T, e.Start) == 'S') {
            printf("\nLocal Host definition already present (delete or edit).\n");
            return false;
        }
    if (HasKind(T, Name, "L")) {
        printf("\nname already defined as Quandel entry.\n");
        return false;
    }
    return NotTaken(T, Name, 0);
}

void add_LH()
{
    const std::string name = AskName("\nEnter Local System Name [q] :");
    // LocalFree runs here on the loaded copy and again at the commit on the current text, so an S
    // entry added during the dialogue is still noticed.
    if (!LocalFree(file_buffer, name)) return;
    std::string t = name + ":S:\n" + Comment();
    (void)Commit(t, [&](const std::string &Now) { return LocalFree(Now, name); });
}

void add_HB()
{
    const std::string name = AskName("\nEnter HeartBeat System Name [q] :");
    if (sys_name_exists(name)) {
        printf("%s", Used);
        return;
    }
    // A heartbeat entry has no field lines, just its head and the comment.
    std::string t = name + ":H:\n" + Comment();
    (void)Commit(t, [&](const std::string &Now) { return NotTaken(Now, name, 0); });
}

} // namespace

bool TbTsapKept(const std::string &Tsap)
{
    // "N,T": the reader rewrites a decimal N up to 99 and T up to 9999 as
    // "%02d,%04d"; anything else it keeps as it stands.
    size_t comma = Tsap.find(',');
    if (comma == std::string::npos) return true;
    const std::string n = Tsap.substr(0, comma), t = Tsap.substr(comma + 1);
    if (n.empty() || t.empty() || is_string_dec(n) != 0 || is_string_dec(t) != 0) return true;
    // Counts the digits of T after its leading zeros: "0012" gives 2. For "0000" the search finds
    // nothing, min puts the full length in its place, and the count is 0.
    const size_t tSignificant = t.size() - std::min(t.size(), t.find_first_not_of('0'));
    if (n.size() > 2 || tSignificant > 4) return true;
    // Two and four digits are just what the rewriting produces, so "02,0203" stays. "01,12" would
    // turn into "01,0012" and is refused, while "03,010203" has five significant digits and was
    // accepted above.
    if (n.size() == 2 && t.size() == 4) return true;
    printf("%s", ReaderComplaint);
    return false;
}

void add_details()
{
    // The dialogues look names up in file_buffer, so it is loaded anew for each command. Commit
    // does not bring that copy up to date after an append.
    if (TbLoadRoute() != 0) return;
    std::string a;
    do a = get_input(2, "\n1. Destination\n2. Listening\n3. Q type\n4. Quandel\n5. BelmarX\n6. Alternative Host\n"
                        "7. Local Host\n8. HeartBeat\n\nEntry type [q] :");
    while (!OneOf(a, '1', '8'));
    switch (a[0]) {
    case '1': transport_add(true); break;
    case '2': transport_add(false); break;
    case '3': add_Q(); break;
    case '4': add_QuandelX(); break;
    case '5': add_BlmX(); break;
    case '6': add_U(); break;
    case '7': add_LH(); break;
    case '8': add_HB(); break;
    }
    fflush(stdout);
}
