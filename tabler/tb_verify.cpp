// The route file's check: line lengths, the shape of every entry, its
// fields, references between entries and duplicate names. It reports and
// goes on; nothing is changed.
#include "tabler.h"

#include <cstdio>
#include <cstring>

namespace {

const char Separator[] = "\n-----------------------------------------------";

// The device of an entry tells its network.
tb_net NetOf(const std::string &Device)
{
    // The last character of each table device is left out of the comparison, so devices that
    // differ only there count as the same network. The first fitting table row decides.
    for (const tb_net_device &d : TbNetDevices)
        if (Device.compare(0, strlen(d.Device) - 1, d.Device, strlen(d.Device) - 1) == 0) return d.Net;
    return NET_UNKNOWN;
}

// "\n\t:" at Pos of T.
bool LineStart(const std::string &T, size_t Pos) { return T.compare(Pos, 3, "\n\t:") == 0; }

// The entry in hand and the names of the others.
struct check {
    std::string T;   // the entry's text
    tb_fields M;
    std::string Name;
    // find_sys_name gives 0 when there is no entry of this name with the letter asked for.
    bool Has(const std::string &Name_, char Letter) const { return find_sys_name(Name_, Letter) != 0; }
};

bool TransportMatch(const check &C)
{
    const std::string &T = C.T;
    // match_pattern gives nonzero for no match, so the entry is rejected only if it fits none of
    // the three shapes. Faults found after this point are printed, but the result stays true.
    if (match_pattern(T, 0, trans_pattern, '4') && match_pattern(T, 0, host_pattern, '4') &&
        match_pattern(T, 0, tcp_pattern, '4'))
        return false;
    printf("\n-> checking transport system entry -- %s", C.Name.c_str());
    const char letter = EntryLetter(T, 0);
    if (letter == 'D' && C.Has(C.Name, 'Q')) printf("\nname defined as Q entry.");
    if (letter != 'D' && letter != '*') printf("\nsystem type not 'D' or '*'.");
    // E is the offset of the ':' that closes a field, so the next line has to start at E + 1.
    if (!LineStart(T, C.M.Type.E + 1)) printf("\nnot newline and tab between system type & device fields");
    const tb_net net = NetOf(Field(T, C.M.Device));
    const std::string iface = Field(T, C.M.Iface), prov = Field(T, C.M.Provider);
    if (iface.size() != 1 || iface[0] < '0' || iface[0] > '3') printf("\nunknown Interface type.");
    if (prov.size() != 1 || prov[0] < '0' || prov[0] > '8') printf("\nunknown Provider type.");
    if (!C.M.Provider.Found || !LineStart(T, C.M.Provider.E + 1))
        printf("\nnot newline and tab between provider type & TSAP fields");
    // The address and network info checks below apply to these three networks only; entries for
    // others are finished here.
    if (net != NET_NULL && net != NET_FULL && net != NET_LOOP) return true;

    // Address parts that are missing come back empty, so a short address draws messages instead of
    // reading past the list.
    auto part = [&](size_t I) { return I < C.M.Addr.size() ? Field(T, C.M.Addr[I]) : std::string(); };
    const std::string tsap = part(0), eth = part(2), lsap = part(3), info = Field(T, C.M.Info);
    const bool bex = tsap == "02,0202" || tsap == "02,0204";
    const bool plain = tsap == "02,0203" || tsap == "02,0205";
    if (!bex && !plain) {
        // Only the part behind the comma is shown: "02,0999" prints 0999. Without a comma the
        // whole value is printed.
        size_t comma = tsap.find(',');
        printf("\nwarning: TSAP not known - %s", comma == std::string::npos ? tsap.c_str() : tsap.c_str() + comma + 1);
    }
    if (eth.size() < 12 || is_string_hex(eth.substr(0, 12)) != 0) printf("\nethernet address not hexadecimal/12 digits.");
    else if (strchr("02468aAcCeE", eth[1]) == nullptr) printf("\nEthernet address not even.");
    if (lsap != "FE" && lsap != "00") printf("\nLSAP non default.");
    if (!C.M.Address.Found || !LineStart(T, C.M.Address.E + 1)) printf("\nnot newline and tab between LSAP & network info fields");
    if (bex && info != "BEX") printf("\nwarning: TSAP is for BEX, but Network info is not 'BEX'.");
    if (plain && info == "BEX") printf("\nwarning: TSAP is not BEX, but Network info field is 'BEX'.");
    if (!C.M.Info.Found || T.compare(C.M.Info.E, 2, ":\n") != 0) printf("\nnot newline at end of entry.");
    return true;
}

// The executable line of an L entry; false when the check ends there.
bool ExecPath(const std::string &Exe, const std::string &Root)
{
    printf("\nexecutable path - %s", Exe.c_str());
    // "-" stands in place of a path, so nothing is looked up for it.
    if (Exe == "-") {
        printf(" > ok");
        return true;
    }
    if (!Exe.empty() && Exe[0] == '/') {
        printf(" (absolute) >");
        if (TablerPath(Exe, '4') == 0) printf("ok");
        // False does not mean a bad path: it tells QuandelMatch to leave out its end-of-entry
        // check.
        return false;
    }
    printf(" > ok");
    // With root "/usr/q" and "bin/x" the path tested is "/usr/q/bin/x". BelmarX entries pass an
    // empty root, so theirs becomes "/bin/x".
    const std::string full = Root + "/" + Exe;
    printf("\nexecutable full path - %s", full.c_str());
    if (TablerPath(full, '4') == 0) printf(" > ok");
    return true;
}

// Needs at least three lines in C.M.Lines, which route_verify makes sure of before the call. They
// are the database, the QUANROOT path and the executable; for BelmarX the contents of the first
// two are not checked.
bool QuandelMatch(const check &C, bool Belmar)
{
    const std::string &T = C.T;
    printf(Belmar ? "\n->checking BelmarX system entry - %s" : "\n->checking Quandel system entry - %s", C.Name.c_str());
    if (Field(T, C.M.Type) != "L") printf("\nsystem type not :L:");
    const std::vector<tb_field> &l = C.M.Lines;
    if (!Belmar) {
        if (!LineStart(T, C.M.Type.E + 1)) printf("\nnot newline and tab between system type & database fields");
        const std::string db = Field(T, l[0]), root = Field(T, l[1]);
        printf("\ndatabase path - %s", db.c_str());
        if (TablerPath(db, '2') == 0) printf(" > ok");
        if (root.empty()) {
            printf("\nQUANROOT path - NULL > ok");
        } else {
            printf("\nQUANROOT path - %s", root.c_str());
            if (TablerPath(root, '2') == 0) printf(" > ok");
        }
    }
    if (!LineStart(T, l[1].E + 1)) printf("\nnot newline and tab between database & executable fields");
    if (!ExecPath(Field(T, l[2]), Belmar ? "" : Field(T, l[1]))) return true;
    if (T.compare(l[2].E, 2, ":\n") != 0) printf("\nnot newline at end of entry.");
    return true;
}

bool QMatch(const check &C, bool Alt)
{
    const std::string &T = C.T;
    if (match_pattern(T, 0, q_pattern, '4') != 0) return false;
    printf(Alt ? "\n-> checking U type system entry - %s" : "\n-> checking Q type system entry - %s", C.Name.c_str());
    if (C.Has(C.Name, 'D')) printf("\nname defined as Destination entry.");
    // The whole type field must be the single letter, not merely begin with it; otherwise the
    // entry is reported as not matching.
    if (Field(T, C.M.Type) != (Alt ? "U" : "Q")) {
        printf(Alt ? "\nsystem type not :U:" : "\nsystem type not :Q:");
        return false;
    }
    if (!LineStart(T, C.M.Type.E + 1)) printf("\nnot newline and tab between system name and referenced sys fields.");
    if (!Alt) {
        std::string ref = C.M.Lines.empty() ? "" : Field(T, C.M.Lines[0]);
        // Anything from the first comma on is not part of the name: "hostA,30" is looked up as
        // "hostA".
        ref = ref.substr(0, ref.find(','));
        // A Q entry may name a destination, alternative hosts or a heartbeat.
        if (!C.Has(ref, 'D') && !C.Has(ref, 'U') && !C.Has(ref, 'H'))
            printf("\nreferenced system does not have a destination entry.");
        return true;
    }
    // Each line names one alternative host, with an optional timeout behind a comma. "hostA,30"
    // passes the digit test, "hostA,3x" is reported, and "hostA" alone has no timeout to test.
    for (const tb_field &h : C.M.Lines) {
        std::string v = Field(T, h);
        size_t comma = v.find(',');
        std::string host = v.substr(0, comma);
        if (!C.Has(host, 'D') && !C.Has(host, 'Q') && !C.Has(host, 'H'))
            printf("\nreferenced system does not have a D, Q or H entry.");
        if (comma != std::string::npos && is_string_dec(v.substr(comma + 1)) != 0)
            printf("\nnon-numeric character in timeout field");
    }
    if (C.M.Lines.size() < 2) printf("\nLess than two alternative hosts found\n");
    return true;
}

bool ShMatch(const check &C)
{
    printf("\n-> checking entry - %s", C.Name.c_str());
    std::string t = Field(C.T, C.M.Type);
    if (t != "S" && t != "H") {
        printf("\nsystem type not :H:");
        return false;
    }
    return true;
}

} // namespace

// Lines of 79 characters or more, by their number in the file as it is.
void check_comments(const std::string &Raw)
{
    int line = 1;
    size_t at = 0;
    while (at < Raw.size()) {
        size_t nl = Raw.find('\n', at);
        size_t len = (nl == std::string::npos ? Raw.size() : nl) - at;
        // The length leaves out the newline. A last line without one is still measured, because
        // the loop ends only after this test.
        if (len >= VYS_LINE_MAX) printf("\nline %d too long.", line);
        if (nl == std::string::npos) break;
        at = nl + 1;
        ++line;
    }
}

void route_verify()
{
    if (TbLoadRoute() != 0) return;
    check_comments(file_loaded);
    if (sys_record.empty()) {
        printf("\nROUTE-FILE contains no entries.\n");
        return;
    }
    for (size_t i = 0; i < sys_record.size(); ++i) {
        // Built anew for each entry, so the field offsets in M count from the start of T, not from
        // the start of the file.
        check c;
        c.T = EntryText(i);
        c.M = map_entry(c.T, 0, c.T.size());
        c.Name = EntryName(c.T, 0);
        printf("%s", Separator);
        bool ok;
        // Letters without a case of their own, 'D' and '*' among them, go to the transport check,
        // which also reports a wrong letter.
        switch (EntryLetter(c.T, 0)) {
        case 'H':
        case 'S': ok = ShMatch(c); break;
        case 'L': {
            tb_form f = EntryForm(c.T, 0);
            // The order matters: QuandelMatch runs only once the form is known and three lines are
            // there for it to index.
            ok = f != TB_CORRUPT && c.M.Lines.size() >= 3 && QuandelMatch(c, f == TB_BELMARX);
            break;
        }
        case 'Q': ok = QMatch(c, false); break;
        case 'U': ok = QMatch(c, true); break;
        default: ok = TransportMatch(c); break;
        }
        // False means the entry has the wrong shape, so its text is printed in full. Single bad
        // fields have been reported by the matching function already.
        if (!ok) {
            printf("\nentry does not match transport/Quandel/BelmarX/QTYPE format.");
            printf("\nentry is ->\n%s", c.T.c_str());
        }
    }
    printf("%s\n-> Checking for duplicate entries\n", Separator);
    for (size_t i = 0; i < sys_record.size(); ++i) {
        const std::string name = EntryName(file_buffer, sys_record[i].Start);
        const char li = EntryLetter(file_buffer, sys_record[i].Start);
        // Looks only at later entries and stops at the first twin, so a pair is reported once and
        // a name defined three times gives two messages, from the first and the second entry.
        for (size_t j = i + 1; j < sys_record.size(); ++j) {
            const char lj = EntryLetter(file_buffer, sys_record[j].Start);
            if (EntryName(file_buffer, sys_record[j].Start) != name) continue;
            // A Q entry and an L entry may share a name.
            if ((li == 'Q' && lj == 'L') || (li == 'L' && lj == 'Q')) continue;
            printf("-> %s has multiple definitions.\n", name.c_str());
            break;
        }
    }
    fflush(stdout);
}
