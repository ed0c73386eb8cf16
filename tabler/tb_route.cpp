// Route entries in the memory copy: names, skeletons, fields, the display,
// the name list, and the commands list, prtlist, delete and edit.
#include "tabler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Skeletons: the separators an entry of each form begins with.
const char trans_pattern[] = "::\n\t:::\n\t:///:\n\t::\n";
const char host_pattern[] = "::\n\t:::\n\t::\n\t::\n";
// The first ten characters are the same in all three transport skeletons, and match_pattern counts
// on that to find the address field. The single slash here parts the port from the host, where
// trans_pattern has three slashes for four parts.
const char tcp_pattern[] = "::\n\t:::\n\t:/:\n\t::\n";
const char qx_bx_pattern[] = "::\n\t::\n\t::\n\t::\n";
// Covers only the first reference line. Further host lines of a 'U' entry are not compared,
// because matching stops at the skeleton's length.
const char q_pattern[] = "::\n\t::\n";
const char lh_pattern[] = "::\n";
const char subrec_pattern[] = ":\n";
const char wex_pattern[] = "::::\n";

namespace {

size_t LineEnd(const std::string &T, size_t At, size_t Limit)
{
    size_t nl = T.find('\n', At);
    return nl == std::string::npos || nl >= Limit ? Limit : nl;
}

// First and second ':' of the line [At, End), npos where missing.
void Colons(const std::string &T, size_t At, size_t End, size_t *C1, size_t *C2)
{
    *C1 = *C2 = std::string::npos;
    size_t a = T.find(':', At);
    if (a == std::string::npos || a >= End) return;
    *C1 = a;
    size_t b = T.find(':', a + 1);
    if (b != std::string::npos && b < End) *C2 = b;
}

// Found tells an empty field (B == E, can be filled in by an edit) from one that the entry does
// not have at all.
tb_field Make(size_t B, size_t E)
{
    tb_field f;
    f.B = B;
    f.E = E;
    f.Found = true;
    return f;
}

const char *IfaceWord(const std::string &D)
{
    if (D.size() != 1) return "unknown";
    switch (D[0]) {
    case '0': return "TLI";
    case '1': return "SOCKET";
    case '2': return "X25";
    case '3': return "WEX";
    default: return "unknown";
    }
}

const char *ProviderWord(const std::string &D)
{
    static const char *const Words[] = {"TELVA2", "TCP", "RETIX", "LOOPBACK", "Corvan X25",
                                        "KESTRIX", "QVL", "RAW", "SUNLINK OSI"};
    if (D.size() != 1 || D[0] < '0' || D[0] > '8') return "unknown";
    return Words[D[0] - '0'];
}

} // namespace

// Skips leading blanks and takes the text up to the first ':' of the line, or the whole line when
// it has none. "  hosta:D:" gives "hosta"; nothing but blanks up to the end of the text gives "".
std::string EntryName(const std::string &T, size_t Start)
{
    size_t p = T.find_first_not_of(" \t", Start);
    if (p == std::string::npos) return "";
    size_t end = LineEnd(T, p, T.size());
    size_t c = T.find(':', p);
    if (c == std::string::npos || c > end) c = end;
    return T.substr(p, c - p);
}

// The letter is the character right after the first ':' of the line, so "hosta:D:" gives 'D'. A
// line without a ':' or with nothing after it gives 0, which no real letter equals.
char EntryLetter(const std::string &T, size_t Start)
{
    size_t end = LineEnd(T, Start, T.size());
    size_t c = T.find(':', Start);
    if (c == std::string::npos || c + 1 >= end) return 0;
    return T[c + 1];
}

// Returns a number counted from 1, as the lists show it, so that 0 can mean not found; callers
// index sys_record with one less. Letter 0 accepts an entry of any letter, and of several entries
// with the same name the first wins.
int find_sys_name(const std::string &Name, char Letter)
{
    for (size_t i = 0; i < sys_record.size(); ++i)
        if (EntryName(file_buffer, sys_record[i].Start) == Name &&
            (Letter == 0 || EntryLetter(file_buffer, sys_record[i].Start) == Letter))
            return static_cast<int>(i + 1);
    return 0;
}

int sys_name_exists(const std::string &Name) { return find_sys_name(Name, 0); }

// Collects only the separators of the entry, in order, until there are as many as in Pattern, then
// compares the two strings; 0 is a match. Field text is ignored, but a tab inside a field counts
// as a separator and spoils the match. Mode '5' collects ':' and newlines only, and passes over
// colons that follow the first comma of a line.
int match_pattern(const std::string &T, size_t Start, const char *Pattern, char Mode)
{
    const size_t want = strlen(Pattern);
    const bool slashes = strchr(Pattern, '/') != nullptr;
    std::string got;
    int inAddress = 0, slashCount = 0;
    bool comma = false;   // mode '5': past the first ',' of the line
    for (size_t i = Start; i < T.size() && got.size() < want; ++i) {
        char c = T[i];
        // A comment reached before the skeleton is complete means that separators are missing. In
        // mode '5' a '#' behind a comma is taken as ordinary text.
        if (c == '#' && (Mode == '4' || !comma)) return 1;
        if (Mode == '5') {
            if (c == ',') comma = true;
            if (c == ':' && !comma) got += c;
            if (c == '\n') {
                got += c;
                comma = false;
            }
            continue;
        }
        if (c == ':' || c == '\t' || c == '\n') {
            got += c;
            // The address field lies between the tenth separator and the next ':'.
            if (got.size() == 10) inAddress = 1;
            else if (inAddress && c == ':') inAddress = 0;
        } else if (c == '/' && slashes && inAddress && slashCount < 4) {
            // Slashes count only inside the address, so a device such as /dev/tcp does no harm.
            // One slash too many is collected as well and makes the comparison fail: "5000/a/b"
            // does not fit tcp_pattern.
            got += c;
            ++slashCount;
        }
    }
    return got == Pattern ? 0 : 1;
}

// Returns offsets into T, not copies, so a map is stale as soon as the text before or inside its
// fields changes length. The first line gives name and letter; the letter then decides whether the
// next three lines are device, address and network info, or whether each line is one item of
// Lines. A line without a ':' ends the walk, and fields not reached keep Found unset. End is moved
// behind each line taken.
tb_fields map_entry(const std::string &T, size_t Start, size_t End)
{
    tb_fields m;
    size_t p = T.find_first_not_of(" \t", Start);
    if (p == std::string::npos || p >= End) return m;
    size_t e = LineEnd(T, p, End);
    size_t c1, c2;
    Colons(T, p, e, &c1, &c2);
    m.Name = Make(p, c1 == std::string::npos ? e : c1);
    if (c1 != std::string::npos) m.Type = Make(c1 + 1, c2 == std::string::npos ? e : c2);
    m.End = e < End ? e + 1 : End;
    const char letter = EntryLetter(T, Start);
    const bool transport = letter != 'L' && letter != 'Q' && letter != 'U' && letter != 'S' && letter != 'H';
    int line = 0;
    for (size_t at = m.End; at < End; ++line) {
        size_t le = LineEnd(T, at, End);
        if (T[at] == '#') {
            m.Comment = Make(at + 1, le);
            break;
        }
        Colons(T, at, le, &c1, &c2);
        if (c1 == std::string::npos) break;
        size_t fe = c2 == std::string::npos ? le : c2;
        if (transport && line == 0) {
            m.Device = Make(c1 + 1, fe);
            if (c2 != std::string::npos) {
                size_t c3 = T.find(':', c2 + 1);
                if (c3 == std::string::npos || c3 > le) c3 = le;
                size_t blank = T.find(' ', c2 + 1);
                if (blank == std::string::npos || blank > c3) blank = c3;
                // From "\t:/dev/tcp:0 1:" the device is "/dev/tcp", the interface "0" and the
                // provider "1". Without a blank before the third ':' the whole piece is the
                // interface and the provider stays missing.
                m.Iface = Make(c2 + 1, blank);
                if (blank < c3) m.Provider = Make(blank + 1, c3);
            }
        } else if (transport && line == 1) {
            m.Address = Make(c1 + 1, fe);
            size_t b = c1 + 1;
            for (size_t s = T.find('/', b); s != std::string::npos && s < fe; s = T.find('/', b)) {
                m.Addr.push_back(Make(b, s));
                b = s + 1;
            }
            m.Addr.push_back(Make(b, fe));
        } else if (transport && line == 2) {
            // The info runs to the last ':' of the line, not the second, so it may hold colons
            // itself: "\t:a:b:" gives "a:b". With a single ':' it is empty.
            size_t last = T.rfind(':', le - 1);
            m.Info = Make(c1 + 1, last != std::string::npos && last > c1 ? last : c1 + 1);
        } else if (!transport) {
            // A line with an empty first field closes the host list. It is stepped over without an
            // item in Lines, and the walk goes on so that a comment behind it is still found.
            if (letter == 'U' && c2 == c1 + 1) {   // the end line of the hosts
                m.End = le < End ? le + 1 : End;
                at = m.End;
                continue;
            }
            m.Lines.push_back(Make(c1 + 1, fe));
        }
        m.End = le < End ? le + 1 : End;
        at = m.End;
        if (transport && line == 2) {
            // The comment line follows the fields.
            for (size_t q = at; q < End; q = LineEnd(T, q, End) + 1)
                if (T[q] == '#') {
                    m.Comment = Make(q + 1, LineEnd(T, q, End));
                    break;
                }
            break;
        }
    }
    return m;
}

std::string Field(const std::string &T, const tb_field &F) { return F.Found ? T.substr(F.B, F.E - F.B) : ""; }

// The skeleton is checked before the lines of an 'L' entry are used. The map may run on into the
// next entry when T is the whole file, which is harmless because only the first two lines are
// looked at and the skeleton has shown that they exist. Both empty means BelmarX; text in either
// means Quandel.
tb_form EntryForm(const std::string &T, size_t Start)
{
    switch (EntryLetter(T, Start)) {
    case 'L': {
        if (match_pattern(T, Start, qx_bx_pattern, '4') != 0) return TB_CORRUPT;
        tb_fields m = map_entry(T, Start, T.size());
        bool belmar = m.Lines.size() >= 2 && m.Lines[0].E == m.Lines[0].B && m.Lines[1].E == m.Lines[1].B;
        return belmar ? TB_BELMARX : TB_QUANDEL;
    }
    case 'Q': return match_pattern(T, Start, q_pattern, '4') == 0 ? TB_QTYPE : TB_CORRUPT;
    case 'U': return match_pattern(T, Start, q_pattern, '4') == 0 ? TB_ALT : TB_CORRUPT;
    case 'S': return match_pattern(T, Start, lh_pattern, '4') == 0 ? TB_LOCAL : TB_CORRUPT;
    case 'H': return match_pattern(T, Start, lh_pattern, '4') == 0 ? TB_HEARTBEAT : TB_CORRUPT;
    default: {
        // The interface and provider digits choose the form, the skeleton confirms it.
        tb_fields m = map_entry(T, Start, T.size());
        std::string iface = Field(T, m.Iface), prov = Field(T, m.Provider);
        // The interface is tested before the provider, so "2 1" is a host name entry although its
        // provider is TCP. What neither test claims must fit the OSI skeleton, including entries
        // with an unknown or missing letter.
        if (iface == "2" || iface == "3") return match_pattern(T, Start, host_pattern, '4') == 0 ? TB_HOSTNAME : TB_CORRUPT;
        if (prov == "1") return match_pattern(T, Start, tcp_pattern, '4') == 0 ? TB_TCP : TB_CORRUPT;
        return match_pattern(T, Start, trans_pattern, '4') == 0 ? TB_OSI : TB_CORRUPT;
    }
    }
}

const char *KindWord(const std::string &T, size_t Start)
{
    switch (EntryLetter(T, Start)) {
    case '*': return "Listening";
    case 'D': return "Destination";
    case 'H': return "HeartBeat";
    case 'L': return EntryForm(T, Start) == TB_BELMARX ? "BelmarX" : "Quandel";
    case 'Q': return "Q type";
    case 'S': return "LocalSys";
    case 'U': return "Alternative Host";
    default: return "unknown-error";
    }
}

void display_system(const std::string &T, size_t Start, size_t End)
{
    // Works on a copy of this one entry, so that neither the map nor the form can run on into the
    // entry behind it; all offsets below count from the start of the copy.
    const std::string text = T.substr(Start, End - Start);
    const tb_fields m = map_entry(text, 0, text.size());
    const tb_form form = EntryForm(text, 0);
    auto f = [&](const tb_field &F) { return Field(text, F); };
    printf("\nSystem name        : %s", f(m.Name).c_str());
    const char *kind = "unknown";
    switch (EntryLetter(text, 0)) {
    case '*': kind = "listening"; break;
    case 'D': kind = "destination"; break;
    case 'S': kind = "Local System"; break;
    case 'H': kind = "HeartBeat"; break;
    case 'L': kind = form == TB_BELMARX ? "BelmarX" : form == TB_QUANDEL ? "Quandel" : "Quandel/BelmarX"; break;
    case 'Q': kind = "Q type"; break;
    case 'U': kind = "Alternative Host"; break;
    }
    printf("\nEntry type         : %s", kind);
    auto comment = [&] { printf("\nComment            : %s", f(m.Comment).c_str()); };
    auto part = [&](size_t I) { return I < m.Addr.size() ? f(m.Addr[I]) : std::string(); };
    switch (form) {
    case TB_OSI:
    case TB_TCP:
    case TB_HOSTNAME:
        printf("\nDevice             : %s", f(m.Device).c_str());
        printf("\nInterface type     : %s", IfaceWord(f(m.Iface)));
        printf("\nProvider type      : %s", ProviderWord(f(m.Provider)));
        if (form == TB_OSI) {
            printf("\nTSAP               : %s", part(0).c_str());
            printf("\nNSAP               : %s", part(1).c_str());
            printf("\nEthernet address   : %.12s", part(2).c_str());
            printf("\nLSAP               : %.2s", part(3).c_str());
        } else if (form == TB_TCP) {
            printf("\nPort Number        : %s", part(0).c_str());
            printf("\nHost Name          : %s", part(1).c_str());
        } else {
            printf("\nHost Name          : %s", f(m.Address).c_str());
        }
        printf("\nNetwork info       : %s", f(m.Info).c_str());
        comment();
        break;
    case TB_QUANDEL:
        printf("\nDatabase path      : %s", m.Lines.size() > 0 ? f(m.Lines[0]).c_str() : "");
        printf("\nQUANROOT path      : %s", m.Lines.size() > 1 ? f(m.Lines[1]).c_str() : "");
        printf("\nExecutable path    : %s", m.Lines.size() > 2 ? f(m.Lines[2]).c_str() : "");
        comment();
        break;
    case TB_BELMARX:
        printf("\nExecutable path    : %s", m.Lines.size() > 2 ? f(m.Lines[2]).c_str() : "");
        comment();
        break;
    case TB_QTYPE:
    case TB_ALT:
        for (const tb_field &l : m.Lines) {
            std::string v = f(l);
            // "hosta,30" prints hosta and then 30. Without a comma, find gives npos, substr takes
            // the whole text and the second line is left out.
            size_t comma = v.find(',');
            if (form == TB_QTYPE) printf("\nReferenced D system: %s", v.substr(0, comma).c_str());
            else printf("\nreferenced D system: %s", v.substr(0, comma).c_str());
            if (comma != std::string::npos)
                printf(form == TB_QTYPE ? "\nReferenced system  : %s" : "\ntimeout            : %s",
                       v.substr(comma + 1).c_str());
            if (form == TB_QTYPE) break;
        }
        comment();
        break;
    case TB_LOCAL:
    case TB_HEARTBEAT:
        comment();
        break;
    case TB_CORRUPT:
        printf("\nCORRUPT ENTRY");
        break;
    }
    fflush(stdout);
}

int TbPagedList(int Count, const std::function<void(int)> &Line)
{
    for (int i = 0; i < Count; ++i) {
        Line(i);
        const int shown = i + 1;
        if (shown < Count && (shown == 23 || (shown > 23 && (shown - 23) % 22 == 0))) {
            std::string a = get_input(10, ":");
            // Fewer than nine digits always fit an int, so stoi cannot throw here. Anything but a
            // number within the list becomes 0 or is out of range, and the list simply goes on.
            int v = !a.empty() && is_string_dec(a) == 0 && a.size() < 9 ? std::stoi(a) : 0;
            if (v >= 1 && v <= Count) return v;
        }
    }
    fflush(stdout);
    return 0;
}

int list_systems()
{
    return TbPagedList(static_cast<int>(sys_record.size()), [](int I) {
        std::string name = EntryName(file_buffer, sys_record[I].Start);
        printf("\n%3d. %s", I + 1, name.c_str());
        // Blanks up to column 30, one at least.
        for (size_t col = 5 + name.size(); col < 30; ++col) putchar(' ');
        if (5 + name.size() >= 30) putchar(' ');
        printf("%s", KindWord(file_buffer, sys_record[I].Start));
    });
}

bool TbLineOk(size_t Length) { return Length <= VYS_LINE_MAX; }

int TbLoadRoute()
{
    if (load_file(route_file) != 0) return -2;
    IndexRoute();
    // A file that does not read already is said at once.
    routefile rf{};
    // A parse failure is only reported: the result is still 0, so the user can list, edit or
    // delete entries of a file the parser rejects. Only a file that cannot be loaded gives -2.
    if (TbParseRoute(file_loaded, &rf) != 0) printf("ROUTE-FILE format error detected\n");
    VysFreeRouteCopy(&rf);
    return 0;
}

bool TbNameOk(const std::string &Name)
{
    // A ':' would end the name early and shift the fields behind it, a leading '#' would read as a
    // comment, and a leading blank would be skipped by EntryName, so the name could not be found
    // again. The three extra characters are those of a shortest first line, as ":D:" after the
    // name.
    bool ok = !Name.empty() && Name.size() <= VYS_NAME_MAX && Name.find(':') == std::string::npos &&
              Name[0] != '#' && Name[0] != ' ' && Name[0] != '\t' && TbLineOk(Name.size() + 3);
    if (!ok) printf("%s", ReaderComplaint);
    return ok;
}

// ---- list and prtlist ---------------------------------------------------------------

namespace {

// The route file loaded and indexed, with at least one entry.
bool LoadEntries()
{
    if (TbLoadRoute() != 0) return false;
    if (!sys_record.empty()) return true;
    printf("\nno systems in route_file.");
    return false;
}

} // namespace

void route_list(bool ToFile)
{
    if (!LoadEntries()) return;
    printf("\nsystem(s) to list\n");
    int picked = list_systems();
    // A number picked in a pause becomes the answer itself and skips the question, so both ways
    // share the code below.
    std::string answer = picked ? std::to_string(picked) : get_input(600, "\nenter systems to list (* - all systems) [q] :");
    if (answer != "*" && answer.find_first_not_of("0123456789 ") != std::string::npos) {
        fprintf(stderr, "\ninvalid chars in input line (one *, 0-9, space only).");
        return;
    }
    if (ToFile) {
        // The list printed so far must reach the terminal before descriptor 1 is redirected; text
        // still buffered would otherwise end up in the file. Standard output stays redirected
        // afterwards, and O_NOFOLLOW makes the open fail if prtlist is a symbolic link.
        fflush(stdout);
        int fd = open("prtlist", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            printf("unable to create file prtlist");
            return;
        }
        if (dup2(fd, STDOUT_FILENO) < 0) {
            close(fd);
            printf("\ndup(fd) failed.\n");
            return;
        }
        close(fd);
    }
    const int n = static_cast<int>(sys_record.size());
    auto show = [&](int Number, const char *Rule) {
        printf("\nentry %2d\n%s", Number, Rule);
        display_system(file_buffer, sys_record[Number - 1].Start, sys_record[Number - 1].End);
        // No pause when writing to the file, since the prompt would go there too.
        if (!ToFile) (void)get_input(10, ":");
    };
    if (answer == "*") {
        for (int i = 1; i <= n; ++i) show(i, "--------\n");
    } else {
        size_t at = 0;
        while ((at = answer.find_first_of("0123456789", at)) != std::string::npos) {
            size_t end = answer.find(' ', at);
            std::string word = answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end;
            // The character check above leaves only digits and blanks, so word is all digits. With
            // 20 entries, "3 12 99" shows 3 and 12 and calls 99 invalid; a number of nine digits
            // or more is made 0 and refused the same way.
            int v = word.size() < 9 ? std::stoi(word) : 0;
            if (v >= 1 && v <= n) show(v, "---------\n");
            else printf("\ninvalid\n");
            if (end == std::string::npos) break;
        }
    }
    fflush(stdout);
}

// ---- delete ---------------------------------------------------------------------------

namespace {

// The entry to work on: picked in a pause of the list, or asked for.
int ChooseEntry(const char *Prompt, const char *Invalid)
{
    int picked = list_systems();
    if (picked) return picked;
    // LoadEntries must have succeeded first: with no entries the range 1 to 0 would accept nothing
    // and the question would repeat until the user quits.
    return GetValidIntInput(1, static_cast<int>(sys_record.size()), Prompt, Invalid);
}

} // namespace

void route_delete()
{
    if (!LoadEntries()) return;
    printf("\nsystem to delete\n");
    int n = ChooseEntry("\nEntry to delete [q] :", "\nInvalid entry number\n");
    const sys_entry e = sys_record[n - 1];
    display_system(file_buffer, e.Start, e.End);
    if (!TbYes("\nconfirm [y,(n),q] :")) return;
    // Read before the erase, because afterwards the offset Start belongs to the following entry or
    // to the end of the text.
    const bool listening = EntryLetter(file_buffer, e.Start) == '*';
    file_buffer.erase(e.Start, e.End - e.Start);
    if (TbCommit(TB_ROUTE, route_file, [](std::string &T) { return TbWhole(T, route_file); }) == 0 && listening)
        printf("\nplease use vyslisten utility to enable change.");
}

// ---- edit -------------------------------------------------------------------------------

namespace {

// Replaces the text of a field, keeping its separators, and moves the end
// of its entry with it; the map is rebuilt by the caller.
void change_field(const tb_field &F, const std::string &Text, size_t *End)
{
    if (!F.Found) return;
    // Offsets behind the field move by the difference in length. With an entry end of 200,
    // replacing five characters by eight makes it 203, while the entry's start stays where it is.
    file_buffer.replace(F.B, F.E - F.B, Text);
    *End = *End + Text.size() - (F.E - F.B);
}

const char ProviderMenuHead[] = "Provider type\n\n";

std::string ProviderMenu(bool Tcp, bool Corvan)
{
    // The digits are those that ProviderWord translates. An OSI entry is not offered 1: with that
    // provider EntryForm would hold its three slashes against the TCP skeleton and call it
    // corrupt.
    std::string m = ProviderMenuHead;
    m += "0-TELVA2\n";
    if (Tcp) m += "1-TCP\n";
    m += "2-RETIX\n3-LOOPBACK\n";
    if (Corvan) m += "4-Corvan X25\n";
    m += "5-KESTRIX\n6-Q.V.L.\n8-SUNLINK OSI.";
    m += "\n\nOne char only [q] :";
    return m;
}

// The length of the line of file_buffer that holds offset At, once F's text is Text.
size_t LineWith(size_t At, const tb_field &F, const std::string &Text)
{
    // Finds the newlines on both sides of At, then swaps the length of the old text for the new
    // one. For "\t:abc:" and the new text "hosts" that is 6 - 3 + 5 = 8. F must lie on the same
    // line as At, and the newline itself is not counted.
    size_t b = file_buffer.rfind('\n', At == 0 ? 0 : At - 1);
    b = b == std::string::npos || At == 0 ? 0 : b + 1;
    size_t e = file_buffer.find('\n', At);
    if (e == std::string::npos) e = file_buffer.size();
    return e - b - (F.E - F.B) + Text.size();
}

// One edit question: empty keeps the field; else what the reader would
// take as it stands replaces it.
void Ask(size_t Start, size_t *End, tb_field tb_fields::*Which, int Size, const char *Prompt, bool IsName = false,
         size_t Line = std::string::npos)
{
    for (;;) {
        // Mapped anew on every round and for every question, since an earlier answer may have
        // changed the length of the text and moved all later fields.
        tb_fields m = map_entry(file_buffer, Start, *End);
        // Which is used only when no Line is given, so callers that name a line may pass nullptr.
        // A line the entry lacks gives a field that is not found; its question is still asked and
        // the answer dropped.
        tb_field f = Line == std::string::npos ? m.*Which : (Line < m.Lines.size() ? m.Lines[Line] : tb_field{});
        std::string a = get_input(Size, Prompt);
        if (a.empty() || !f.Found) return;
        if (IsName && !TbNameOk(a)) continue;
        if (!IsName && (!TbLineOk(LineWith(f.B, f, a)) || a.find('\n') != std::string::npos)) {
            printf("%s", ReaderComplaint);
            continue;
        }
        change_field(f, a, End);
        return;
    }
}

void AskAddrPart(size_t Start, size_t *End, size_t Part, int Size, const char *Prompt)
{
    for (;;) {
        tb_fields m = map_entry(file_buffer, Start, *End);
        if (Part >= m.Addr.size()) {
            (void)get_input(Size, Prompt);
            return;
        }
        tb_field f = m.Addr[Part];
        std::string a = get_input(Size, Prompt);
        if (a.empty()) return;
        // A ':' would close the address field early and leave the rest of the answer outside it,
        // so it is refused along with a line that grows too long.
        if (!TbLineOk(LineWith(f.B, f, a)) || a.find(':') != std::string::npos) {
            printf("%s", ReaderComplaint);
            continue;
        }
        change_field(f, a, End);
        return;
    }
}

} // namespace

void route_edit()
{
    if (!LoadEntries()) return;
    int n = ChooseEntry("Enter a number [q] :", "\nInvalid system number\n");
    // Every change lies behind the entry's start, so start holds for the whole dialogue while end
    // is carried through each question. The changes are made in file_buffer only; quitting with q
    // at a prompt, or declining at the end, leaves before TbCommit is called.
    const size_t start = sys_record[n - 1].Start;
    size_t end = sys_record[n - 1].End;
    display_system(file_buffer, start, end);
    // The form is taken once, before the first question, and chooses the questions to the end,
    // even if an answer changes the letter or the provider.
    const tb_form form = EntryForm(file_buffer, start);
    if (form == TB_LOCAL) {
        printf("\nno editing of local host entry possible\n");
        return;
    }
    if (form == TB_HEARTBEAT) {
        printf("\nno editing of HeartBeat entry possible\n");
        return;
    }
    if (form == TB_CORRUPT) {
        printf("\ncorrupt entry.");
        return;
    }
    printf("\nHit return to leave a field unaltered.");
    printf("\nEnter '-' to unset QUANROOT for default.");
    printf("\nMinimum checks for correctness are made, it's up to you.");
    const bool transport = form == TB_OSI || form == TB_TCP || form == TB_HOSTNAME;
    if (transport) {
        Ask(start, &end, &tb_fields::Name, 80, "System name [q] :", true);
        Ask(start, &end, &tb_fields::Type, 2, "Entry_type (D-destination. *-listening) [q] :");
        Ask(start, &end, &tb_fields::Device, 80, "Device [q] :");
        Ask(start, &end, &tb_fields::Iface, form == TB_TCP ? 2 : 3,
            "Interface type 0-TLI, 1-SOCKET, one char only[q] :");
        const std::string menu = ProviderMenu(form != TB_OSI, form == TB_HOSTNAME);
        Ask(start, &end, &tb_fields::Provider, 2, menu.c_str());
        if (form == TB_OSI) {
            AskAddrPart(start, &end, 0, 30, "TSAP [q] :");
            AskAddrPart(start, &end, 1, 51, "NSAP [q] :");
            AskAddrPart(start, &end, 2, 12, "Ethernet address, must be 12 chars [q] :");
            AskAddrPart(start, &end, 3, 3, "LSAP [q] :");
            Ask(start, &end, &tb_fields::Info, 50, "Network info [q] :");
            Ask(start, &end, &tb_fields::Comment, 78, "Comment [q] :");
        } else if (form == TB_TCP) {
            AskAddrPart(start, &end, 0, 80, "Port Number [q] :");
            AskAddrPart(start, &end, 1, 80, "Host Name [q] :");
            Ask(start, &end, &tb_fields::Info, 80, "Network info [q] :");
            Ask(start, &end, &tb_fields::Comment, 78, "Comment [q] :");
        } else {
            // The host name is the whole address field of this form, so it is replaced in one
            // piece; its skeleton gives slashes no meaning.
            Ask(start, &end, &tb_fields::Address, 80, "Host Name [q] :");
        }
    } else {
        Ask(start, &end, &tb_fields::Name, 80, "\nEnter System Name [q] :", true);
        if (form == TB_QUANDEL) {
            Ask(start, &end, nullptr, 80, "\nEnter database path [q] :", false, 0);
            // "-" empties QUANROOT.
            for (;;) {
                tb_fields m = map_entry(file_buffer, start, end);
                std::string a = get_input(80, "\nEnter QUANROOT [q] :");
                if (a.empty() || m.Lines.size() < 2) break;
                // An empty answer already means keep, so an own sign is needed to empty the field.
                // The separators stay, leaving "\t::", and the executable path remains the third
                // line.
                if (a == "-") a.clear();
                if (!TbLineOk(LineWith(m.Lines[1].B, m.Lines[1], a))) {
                    printf("%s", ReaderComplaint);
                    continue;
                }
                change_field(m.Lines[1], a, &end);
                break;
            }
            Ask(start, &end, nullptr, 80, "\nEnter path to quandel executable [q] :", false, 2);
        } else if (form == TB_BELMARX) {
            Ask(start, &end, nullptr, 80, "\nEnter path to BelmarX executable [q] :", false, 2);
        } else if (form == TB_QTYPE) {
            Ask(start, &end, nullptr, 80, "Destination to reference[,database] [q]", false, 0);
        } else {
            // Counted once before the loop, because an answer replaces the text of a host line and
            // leaves its separators in place.
            size_t hosts = map_entry(file_buffer, start, end).Lines.size();
            for (size_t h = 0; h < hosts; ++h) {
                // Room enough: 11 characters before the number, at most 20 digits of a 64-bit
                // value, 15 behind it and the closing zero make 47.
                char prompt[64];
                snprintf(prompt, sizeof prompt, "Destination%zu[,timeout] [q] ", h + 1);
                Ask(start, &end, nullptr, 80, prompt, false, h);
            }
        }
        Ask(start, &end, &tb_fields::Comment, 78, "Comment [q] :");
    }
    // Shows the entry as it now stands in memory, so that the user decides on the result of all
    // answers together.
    display_system(file_buffer, start, end);
    if (commit_entry() != 0) return;
    (void)TbCommit(TB_ROUTE, route_file, [](std::string &T) { return TbWhole(T, route_file); });
}
