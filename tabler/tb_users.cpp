// The users-file commands: new records, listing and deleting records,
// adding and deleting sub-records, password changes and the check.
#include "tabler.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "hub_scramble.h"
#include "hub_users.h"
#include "vys_codes.h"

namespace {

const char Separator[] = "\n-----------------------------------------------";

// The sub-records of the record in hand: each line up to its "#" line.
std::vector<sys_entry> subrecord;

// Gives the offset of the newline that closes the line holding At, or the buffer size when the
// last line has none. Callers that add 1 to step to the next line can land past the buffer, so
// they compare with file_buffer.size() before reading.
size_t LineEnd(size_t At)
{
    size_t nl = file_buffer.find('\n', At);
    return nl == std::string::npos ? file_buffer.size() : nl;
}

// Accepts an entry with or without its closing newline, since sub-records are indexed with theirs
// and headers without. Only one newline is stripped.
std::string Line(const sys_entry &E)
{
    std::string l = file_buffer.substr(E.Start, E.End - E.Start);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
}

// Rebuilds the shared subrecord list with offsets into file_buffer, so the list is stale once the
// buffer is edited or another record is indexed. For "joe:\nsysA:joe\n#\n" at offset 0 the header
// ends at 4, the scan starts at 5, one entry {5, 14} is stored, and the '#' at 14 stops the loop.
void IndexSubs(size_t Rec)
{
    subrecord.clear();
    const sys_entry &r = sys_record[Rec];
    for (size_t at = LineEnd(r.Start) + 1; at < r.End && at < file_buffer.size();) {
        if (file_buffer[at] == '#') break;
        size_t e = LineEnd(at);
        // End takes in the newline, so erasing Start to End removes the whole line and End is also
        // where a following line can be inserted. A last line without a newline ends at the buffer
        // size.
        subrecord.push_back({at, e < file_buffer.size() ? e + 1 : e});
        at = e + 1;
    }
}

// The header line of record Rec.
std::string Header(size_t Rec) { return Line({sys_record[Rec].Start, LineEnd(sys_record[Rec].Start)}); }

// The record's name as written before its ':' (the whole header without one).
std::string RecordId(size_t Rec)
{
    std::string h = Header(Rec);
    return h.substr(0, h.find(':'));
}

// The record in hand as the reader sees it: its kind, its name, and how
// many records of that kind and name come before it.
struct rec_key {
    bool Group;
    std::string Name;
    int Before;
};
// Reads only the headers of Rec and of lower-numbered records. It can therefore still be called
// after an edit behind Rec's header, when the offsets of later records no longer hold.
rec_key KeyOf(size_t Rec)
{
    auto name = [](size_t R) {
        std::string h = Header(R);
        size_t p = h.find_first_not_of(" \t\r\f\v");
        size_t c = h.find(':');
        // A header without a ':' or without a name before it gets "\n" as its name. No header line
        // can contain a newline, so it is never confused with a real name.
        return c == std::string::npos || p == std::string::npos || p > c ? std::string("\n") : h.substr(p, c - p);
    };
    // Names are counted with their leading '.', so users and groups of one name stay apart. With
    // the headers "joe:", ".joe:" and "joe:", record 2 gives the name "joe" and Before 1, because
    // ".joe" does not match. The '.' is taken off only after the count.
    rec_key k{false, name(Rec), 0};
    for (size_t i = 0; i < Rec; ++i)
        if (name(i) == k.Name) ++k.Before;
    k.Group = !k.Name.empty() && k.Name[0] == '.';
    if (k.Group) k.Name.erase(0, 1);
    return k;
}

// The reader's record for Key; null when it has none.
const users_rec *Find(const users_file &Uf, const rec_key &Key)
{
    int seen = 0;
    // The seen counter moves only on a name match, because && skips it otherwise. With Before at 1
    // the first match is passed over and the second is returned.
    for (const users_rec *r = Key.Group ? Uf.Groups : Uf.Users; r != nullptr; r = r->Next)
        if (Key.Name == r->Name && seen++ == Key.Before) return r;
    return nullptr;
}

// A check of the new text: the record reads back with a sub-record of
// System whose network id is Netid (System empty: the record alone).
std::function<int(const users_file &)> ReadsBack(const rec_key &Key, const std::string &System,
                                                 const std::string &Netid)
{
    // Captures by value, since the returned function outlives the references it was built from. It
    // gives 0 when the text reads back as wanted and -1 when the record or the sub-record is not
    // there.
    return [=](const users_file &Uf) {
        const users_rec *r = Find(Uf, Key);
        if (r == nullptr) return -1;
        if (System.empty()) return 0;
        for (const users_sub *s = r->Subs; s != nullptr; s = s->Next)
            if (System == s->System && Netid == s->Netid) return 0;
        return -1;
    };
}

// The numbered list of the records, paged; then the number asked for.
size_t ChooseRecord(const char *Invalid)
{
    // Needs at least one record, otherwise the range asked for would be 1 to 0; users_command
    // turns an empty file away before the commands that choose. A pick of 0 from the paged list
    // means nothing was chosen there, so the number is asked for. Numbers shown start at 1, the
    // returned index at 0.
    const int n = static_cast<int>(sys_record.size());
    int picked = TbPagedList(n, [](int I) { printf("\n%3d. %s", I + 1, RecordId(static_cast<size_t>(I)).c_str()); });
    if (picked == 0) picked = GetValidIntInput(1, n, "\nEnter a number [q] :", Invalid);
    return static_cast<size_t>(picked - 1);
}

// A leading '.' sends the rest of the id to the group database; other ids go to the password
// database. An empty id counts as unknown. The refusal is printed here, so callers need only ask
// again, and the file check calls it for the message alone.
bool userid_known(const std::string &Id)
{
    if (!Id.empty() && Id[0] == '.') {
        if (getgrnam(Id.c_str() + 1) != nullptr) return true;
        printf("\ngroupid id not known on this system.\n");
        return false;
    }
    if (!Id.empty() && getpwnam(Id.c_str()) != nullptr) return true;
    printf("\nuser id not known on this system.\n");
    return false;
}

// A record whose header begins with Id and ':'.
bool HeaderExists(const std::string &T, const std::string &Id)
{
    // The ':' belongs to the comparison, so that "jo" does not match the header "joe:". The
    // offsets come from indexing T itself, which lets the same test run on file_buffer and on the
    // text handed over during a commit.
    const std::string head = Id + ":";
    for (const sys_entry &e : IndexUsersText(T))
        if (T.compare(e.Start, head.size(), head) == 0) return true;
    return false;
}

enum sub_kind { SUB_DEST, SUB_WEX, SUB_CORRUPT };
// match_pattern gives 0 for a match. The normal form is tried first, so a line that fits both
// patterns counts as SUB_DEST.
sub_kind KindOf(const sys_entry &S)
{
    if (match_pattern(file_buffer, S.Start, subrec_pattern, '5') == 0) return SUB_DEST;
    if (match_pattern(file_buffer, S.Start, wex_pattern, '5') == 0) return SUB_WEX;
    return SUB_CORRUPT;
}

// Fields of a sub-record line at ':' (the part from the first ',' on is the password).
std::vector<std::string> Fields(const std::string &L)
{
    // The result has at least one element, even for an empty line, so callers may read f[0]
    // without a check. "WEX:*:acc:srv:joe,pw" gives five fields, the last being "joe". The
    // password is cut off first, so a ':' within it cannot add fields.
    std::vector<std::string> f;
    size_t comma = L.find(',');
    std::string head = L.substr(0, comma);
    size_t at = 0;
    for (;;) {
        size_t c = head.find(':', at);
        f.push_back(head.substr(at, c == std::string::npos ? std::string::npos : c - at));
        if (c == std::string::npos) break;
        at = c + 1;
    }
    return f;
}

// Leaves subrecord filled for Rec. The numbers printed are positions in that list plus one, which
// is what PickSub relies on. Passwords do not appear, because Fields drops them.
void users_display_entry(size_t Rec)
{
    printf("\nuserid -> %s", RecordId(Rec).c_str());
    IndexSubs(Rec);
    int n = 0;
    for (const sys_entry &s : subrecord) {
        ++n;
        std::vector<std::string> f = Fields(Line(s));
        switch (KindOf(s)) {
        case SUB_DEST:
            printf("\n%3d. Destination system -> %s", n, f[0].c_str());
            printf("\n     Destination userid -> %s", f.size() > 1 ? f[1].c_str() : "");
            break;
        case SUB_WEX:
            printf("\n  %d. System name ->%s", n, f[1].c_str());
            printf("\n\tAccount ->%s", f[2].c_str());
            printf("\n\tServer ->%s", f[3].c_str());
            printf("\n\tUserid ->%s", f[4].c_str());
            break;
        case SUB_CORRUPT:
            printf("\n%3d. CORRUPT SUBRECORD", n);
            break;
        }
    }
    if (subrecord.empty()) printf("\n\nno subrecords found.\n");
    fflush(stdout);
}

// A sub-record of Rec, shown under Head and chosen by number; false after
// None when the record has none.
bool PickSub(size_t Rec, const char *None, const char *Head, sys_entry *Out)
{
    // Indexed here to learn whether there is anything to choose before Head is printed; the
    // display then builds the same list again.
    IndexSubs(Rec);
    if (subrecord.empty()) {
        printf("%s", None);
        return false;
    }
    printf("%s", Head);
    users_display_entry(Rec);
    int n = GetValidIntInput(1, static_cast<int>(subrecord.size()), "\nEnter a number [q] :",
                             "\nInvalid subrecord number\n");
    *Out = subrecord[static_cast<size_t>(n - 1)];
    return true;
}

// Passwords typed twice without echo: "," and the password field, or false.
bool users_get_pwd(char Seed, std::string *Field)
{
    // Echo has to come back on along each way out after this, so it is restored both in the length
    // check and after the second prompt.
    TbEchoOff();
    std::string p1 = get_input(63, "\npassword [q] :");
    // A password of 60 characters passes, one of 61 is refused before the second prompt.
    if (p1.size() > 60) {
        TbEchoOn();
        // explicit_bzero is used because the compiler may drop a plain memset on memory that is
        // not read again.
        explicit_bzero(p1.data(), p1.size());
        printf("\nto long.\n");
        return false;
    }
    std::string p2 = get_input(63, "\nre-enter password [q] :");
    TbEchoOn();
    // The result is kept in a variable so that the second copy can be wiped at once, whether or
    // not the two agree.
    bool same = p1 == p2;
    explicit_bzero(p2.data(), p2.size());
    if (!same) {
        explicit_bzero(p1.data(), p1.size());
        printf("\nincorrect confirmation.\n");
        return false;
    }
    char out[80];
    int count = 0;
    // The typed text is wiped straight after this call, before the result is looked at, so that
    // the error path leaves no copy in p1 either. On an error Field is left as it was.
    int rc = Roquet(Seed, p1.c_str(), &count, out, sizeof out);
    explicit_bzero(p1.data(), p1.size());
    if (rc != VYS_OK) {
        printf("\n%s\n", TbErrorText(rc).c_str());
        return false;
    }
    *Field = std::string(",") + out;
    explicit_bzero(out, sizeof out);
    return true;
}

// The user id in front of a sub-record's password: its last character keys it.
char SeedOf(const std::string &NetidHead)
{
    // For "joe" the seed is 'e'. Adding passes the user id just typed and changing passes the last
    // field before the ',', which is the same id in both sub-record forms, so both key the
    // password alike.
    return NetidHead.empty() ? '\0' : NetidHead.back();
}

// A network id and line that the reader and the connect fields take.
bool Fits(const std::string &Netid, const std::string &LineText)
{
    // Netid is everything behind the first ':' including the ',' and the password field; the
    // line's newline is not counted. With a network id of 50 characters the system name may have
    // 28, as 28 + 1 + 50 is 79.
    if (Netid.size() <= 50 && LineText.size() <= 79) return true;
    printf("\nto long.\n");
    return false;
}

// VysFindName gives 0 when the name is found; g is needed only as its output argument. For normal
// sub-records a destination or Q entry will do. For WEX ones the name must be in the Quandel list
// or belong to a listener whose host has the WEX switch type.
bool InRoute(const routefile &Rf, const std::string &Name, bool Wex)
{
    generalptr *g;
    if (!Wex) return VysFindName(Name.c_str(), Rf.DestHead, &g) == 0 || VysFindName(Name.c_str(), Rf.QHead, &g) == 0;
    if (VysFindName(Name.c_str(), Rf.QuanHead, &g) == 0) return true;
    for (generalptr *l = Rf.ListenHead; l != nullptr; l = l->Next)
        if (Name == l->Name && l->C.Host->SwType == VYS_SW_WEX) return true;
    return false;
}

// The route file as the reader reads it; false when it cannot be read at all.
bool RouteCopy(routefile *Rf)
{
    // Only a file that cannot be opened stops the caller. Other results are let through, and the
    // caller works with what was read. On false the copy has been released already, so the caller
    // must release it only after true.
    int rc = TbParseRouteFile(Rf);
    if (rc == VYS_EROUTEOPEN) {
        printf("\ncannot open %s file for read.\n", route_file);
        VysFreeRouteCopy(Rf);
        return false;
    }
    return true;
}

// Gives TbWhole the one-argument shape that TbCommit takes. The commands that have already edited
// file_buffer pass this; users_new_id passes its own edit of T instead.
int Whole(std::string &T) { return TbWhole(T, users_path); }

// ---- the commands ----------------------------------------------------------------------

void users_new_id()
{
    std::string id;
    for (;;) {
        id = get_input(100, "\nEnter user id (or .groupid) [q] :");
        // "WEX" is the one id that need not exist as a user or group on this system.
        if (id != "WEX" && !userid_known(id)) continue;
        if (HeaderExists(file_buffer, id)) {
            printf("\nuser id already present.\n");
            continue;
        }
        break;
    }
    if (commit_entry() != 0) return;
    // The id cannot be empty here, as userid_known refuses that, so id[0] may be read. ".staff"
    // becomes the group key "staff"; Before is 0 because no record with this id was found.
    rec_key key{!id.empty() && id[0] == '.', id[0] == '.' ? id.substr(1) : id, 0};
    (void)TbCommit(
        TB_USERS, users_path,
        [&](std::string &T) {
            // Tested again on the text the commit supplies, because the first test looked at
            // file_buffer, which was loaded before the prompts. A return of -1 reports that
            // nothing was added.
            if (HeaderExists(T, id)) {
                printf("\nuser id already present.\n");
                printf("\nnot committed.\n");
                return -1;
            }
            // Without this a last line lacking its newline would run together with the new header.
            if (!T.empty() && T.back() != '\n') T += '\n';
            // A header and its closing "#" line make a complete record without sub-records; the
            // first one added later goes in between them.
            T += id + ":\n#\n";
            return 0;
        },
        [&](const users_file &Uf) { return Find(Uf, key) != nullptr ? 0 : -1; }, TB_APPEND);
}

void users_list_del_id(bool Delete)
{
    printf(Delete ? "\nselect entry to delete\n" : "\nselect entry to list\n");
    size_t r = ChooseRecord("\nInvalid system number\n");
    users_display_entry(r);
    // Listing ends here; deleting goes on only after a yes.
    if (!Delete || !TbYes("\nconfirm delete [y,(n),q] :")) return;
    // Takes the record out together with its sub-records. The offsets in sys_record no longer fit
    // the buffer afterwards, so no other record may be looked up through them.
    file_buffer.erase(sys_record[r].Start, sys_record[r].End - sys_record[r].Start);
    (void)TbCommit(TB_USERS, users_path, Whole);
}

// Expects subrecord to be indexed for Rec already; both the duplicate test and the insert position
// read it.
void add_normal_subrec(size_t Rec)
{
    // Starts zeroed because the copy is released below even when "*" was typed and no route file
    // was loaded.
    routefile rf{};
    bool loaded = false;
    std::string sys;
    for (;;) {
        sys = get_input(100, "\nDestination system name [q] :");
        if (sys.empty() || sys.find(':') != std::string::npos) continue;
        if (sys != "*") {
            // The route file is read at most once, on the first name other than "*", and kept
            // while further names are tried.
            if (!loaded && !(loaded = RouteCopy(&rf))) return;
            if (!InRoute(rf, sys, false))
                printf("\nWarning: system not defined in ROUTE-FILE as destination or Q type entry.\n");
        }
        bool twice = false;
        // The first field is the key within a record, so a name already there is refused and
        // another one is asked for. An unknown system, by contrast, only draws a warning.
        for (const sys_entry &s : subrecord)
            if (Fields(Line(s))[0] == sys) twice = true;
        if (!twice) break;
        printf("\nsystem already defined in record.\n");
    }
    VysFreeRouteCopy(&rf);
    std::string user;
    // A ':' would split the user id into two fields and a ',' would start the password too early,
    // so both are refused.
    do user = get_input(100, "\nUser id on destination system [q] :");
    while (user.empty() || user.find_first_of(":,") != std::string::npos);
    std::string field;
    if (!users_get_pwd(SeedOf(user), &field)) return;
    const std::string netid = user + field, line = sys + ":" + netid;
    // The length is tested first, so commit_entry is not reached for a line that will not fit.
    if (!Fits(netid, line) || commit_entry() != 0) return;
    // Last, but in front of a final "*" (a new "*" goes last).
    size_t at = subrecord.empty() ? LineEnd(sys_record[Rec].Start) + 1 : subrecord.back().End;
    // In "joe:\nA:x\n*:y\n#\n" the entries are {5, 9} and {9, 13}, so "B:z" goes in at 9, between
    // them. users_verify_file reports a "*" entry that is not the last one.
    if (sys != "*" && !subrecord.empty() && Fields(Line(subrecord.back()))[0] == "*") at = subrecord.back().Start;
    file_buffer.insert(at, line + "\n");
    (void)TbCommit(TB_USERS, users_path, Whole, ReadsBack(KeyOf(Rec), sys, netid));
}

void add_wex_subrec(size_t Rec)
{
    routefile rf{};
    // Loaded up front here, so an unreadable route file ends the command even if "*" would have
    // been entered.
    if (!RouteCopy(&rf)) return;
    std::string dest;
    for (;;) {
        dest = get_input(100, "\nWex destination name [q] :");
        // Stricter than the normal form: a name missing from the route file is refused, not just
        // warned about.
        if (dest == "*" || (!dest.empty() && InRoute(rf, dest, true))) break;
        printf("\nsystem not defined in ROUTE-FILE as Quandel, BelmarX or listening WEX.");
    }
    VysFreeRouteCopy(&rf);
    std::string account = get_input(100, "\nAccount name [q] :");
    std::string server = get_input(100, "\nServer name [q] :");
    std::string user;
    do user = get_input(100, "\nWex Userid on local system [q] :");
    while (!userid_known(user));
    std::string field;
    if (!users_get_pwd(SeedOf(user), &field)) return;
    // Destination "*", account "acc", server "srv" and user "joe" give "*:acc:srv:joe" and then
    // the password field. All of it falls under the 50 characters that Fits allows a network id,
    // and ReadsBack looks for it under the system "WEX".
    const std::string netid = dest + ":" + account + ":" + server + ":" + user + field;
    const std::string line = "WEX:" + netid;
    if (!Fits(netid, line) || commit_entry() != 0) return;
    // The new line goes behind the last sub-record, or right behind the header when there is none.
    size_t at = subrecord.empty() ? LineEnd(sys_record[Rec].Start) + 1 : subrecord.back().End;
    file_buffer.insert(at, line + "\n");
    (void)TbCommit(TB_USERS, users_path, Whole, ReadsBack(KeyOf(Rec), "WEX", netid));
}

void users_add_subrecord()
{
    printf("\nuser id to add subrecord to\n");
    size_t r = ChooseRecord("\nInvalid user id number\n");
    // Both adding functions depend on this call, as choosing a record does not index its
    // sub-records.
    IndexSubs(r);
    if (RecordId(r) == "WEX") {
        printf("\nEntering WEX format sub-record.\n");
        add_wex_subrec(r);
    } else {
        add_normal_subrec(r);
    }
}

void users_del_subrecord()
{
    printf("\nuser id to delete subrecord from\n");
    size_t r = ChooseRecord("\nInvalid user id number\n");
    sys_entry s;
    if (!PickSub(r, "\nno subrecords found\n", "\nsubrecord to delete\n", &s)) return;
    // WEX and corrupt sub-records go straight to the confirmation, so a damaged line can be
    // removed as well.
    if (KindOf(s) == SUB_DEST)
        printf("\nDeleting subrecord from userid %s, destination %s.", RecordId(r).c_str(),
               Fields(Line(s))[0].c_str());
    if (!TbYes("\nconfirm [y,(n),q] :")) {
        printf("\nnot deleted.\n");
        return;
    }
    // The entry's End includes the newline, so no blank line stays behind. The read-back check
    // gets an empty system name and thus asks only that the record itself is still there.
    file_buffer.erase(s.Start, s.End - s.Start);
    (void)TbCommit(TB_USERS, users_path, Whole, ReadsBack(KeyOf(r), "", ""));
}

void users_change_password(bool Admin)
{
    size_t r = 0;
    if (!Admin) {
        // Without the administrator word the record is picked by the real user id of the process,
        // not by anything typed.
        passwd *pw = getpwuid(getuid());
        const std::string me = pw != nullptr ? pw->pw_name : "";
        printf("\nyou are logged on as %s\n", me.c_str());
        bool found = false;
        for (size_t i = 0; i < sys_record.size() && !found; ++i)
            if (!me.empty() && file_buffer.compare(sys_record[i].Start, me.size() + 1, me + ":") == 0) {
                r = i;
                found = true;
            }
        if (!found) {
            printf("\nyou do not have a USERS-FILE entry.\n");
            return;
        }
    } else {
        printf("\nuserid containing password to alter\n");
        r = ChooseRecord("\nInvalid user id number\n");
    }
    sys_entry s;
    if (!PickSub(r, "\nno subrecords.\n", "\nsubrecord to alter password in\n", &s)) return;
    // Copied before the buffer is edited, as s holds offsets only.
    const std::string line = Line(s);
    const std::vector<std::string> f = Fields(line);
    if (KindOf(s) == SUB_DEST)
        printf("\nChanging password for user %s to destination %s.\n", RecordId(r).c_str(), f[0].c_str());
    int choice = GetValidIntInput(1, 2, "\n1. Change password\n2. Delete password", "\nInvalid choice\n");
    const size_t comma = line.find(',');
    // Everything in front of the password. Deleting writes this back alone, changing writes it
    // back with a new field, and the other fields stay as they were.
    const std::string head = line.substr(0, comma);
    std::string now;
    if (choice == 2) {
        if (comma == std::string::npos) {
            printf("no password at present.\n");
            return;
        }
        printf("\ndeleting password.\n");
        now = head;
    } else {
        std::string field;
        if (!users_get_pwd(SeedOf(f.back()), &field)) return;
        if (comma != std::string::npos) printf("\nreplacing old password.");
        now = head + field;
    }
    // Splits the new line into the two halves ReadsBack compares: "sysA:joe" gives "sysA" and
    // "joe", while a WEX line gives "WEX" and all the rest.
    const size_t colon = now.find(':');
    const std::string system = now.substr(0, colon), netid = colon == std::string::npos ? "" : now.substr(colon + 1);
    if (!Fits(netid, now)) return;
    // The replaced range normally includes the old newline, so one is put back; a last line that
    // had none gains one.
    file_buffer.replace(s.Start, s.End - s.Start, now + "\n");
    const rec_key key = KeyOf(r);
    // For a user's own change the privilege is raised only now, after the prompts and the edit in
    // memory, and is lowered and dropped once the commit returns.
    if (!Admin) TbRaise();
    (void)TbCommit(TB_USERS, users_path, Whole, ReadsBack(key, system, netid));
    TbLower();
    TbDropRoot();
}

void users_verify_file()
{
    // Works on file_loaded rather than on the indexed buffer, so that the line numbers are those
    // of the file as it is.
    check_comments(file_loaded);
    routefile rf{};
    (void)TbParseRouteFile(&rf);
    for (size_t r = 0; r < sys_record.size(); ++r) {
        const std::string id = RecordId(r);
        printf("%s", Separator);
        printf("\nchecking userid - %s", id.c_str());
        const size_t start = sys_record[r].Start;
        // The header must fit the same pattern as a normal sub-record. If it does not, the rest of
        // this record is skipped and the check goes on with the next.
        if (match_pattern(file_buffer, start, subrec_pattern, '5') != 0) {
            printf("\nuserid does not have correct structure.");
            continue;
        }
        const std::string header = Header(r);
        // Whole headers are compared and the search stops at the first twin, so each copy of a
        // repeated id gets one message.
        for (size_t o = 0; o < sys_record.size(); ++o)
            if (o != r && Header(o) == header) {
                printf("\nThis userid exists more than once in the file.");
                break;
            }
        if (header.back() != ':') printf("\nillegal char after ':' in userid.");
        IndexSubs(r);
        int n = 0;
        std::vector<std::string> systems;
        for (size_t k = 0; k < subrecord.size(); ++k) {
            const sys_entry &s = subrecord[k];
            printf("\nsubrecord %3d", ++n);
            const std::string line = Line(s);
            const std::vector<std::string> f = Fields(line);
            const sub_kind kind = KindOf(s);
            if (kind == SUB_DEST) {
                if (id == "WEX") printf("\nNormal subrecord in WEX userid.");
                const std::string &sys = f[0];
                for (char c : sys)
                    if (!isprint(static_cast<unsigned char>(c))) {
                        printf("\ndestination system contains non printable chars.");
                        break;
                    }
                if (sys.empty()) printf("\ndestination system name field empty.");
                for (size_t o = 0; o < subrecord.size(); ++o)
                    if (o != k && Fields(Line(subrecord[o]))[0] == sys) {
                        printf("\nDestination system name contained in more than one subrecord.");
                        break;
                    }
                if (sys != "*" && !sys.empty() && !InRoute(rf, sys, false))
                    printf("\ndestination system not defined in ROUTE-FILE.");
                if (sys == "*" && k + 1 != subrecord.size()) printf("\nMeta char entry not final subrecord.");
                if (f.size() < 2 || f[1].empty()) printf("\ndestination userid field empty.");
                // In "sysA:joe," the comma is at 8 and the size is 9, so the password field is
                // there but empty. A line without any comma has no password and is not reported.
                size_t comma = line.find(',');
                if (comma != std::string::npos && comma + 1 == line.size()) printf("\ndestination password field empty.");
            } else if (kind == SUB_WEX) {
                if (id != "WEX") printf("\nWEX subrecord not in WEX userid.");
                printf("\nWEX format subrecord - ");
                if (f[0] != "WEX") printf("\nFirst field does not contain 'WEX'.");
                // Leaves the sub-record before f[1] and f[4] are used below, as a short line would
                // not have them.
                if (f.size() < 5 || f[4].empty()) {
                    printf("\nIncorrect number of fields");
                    continue;
                }
                if (f[1] != "*" && !InRoute(rf, f[1], true))
                    printf("\nsystem not defined in/etc/ROUTE-FILE as Quandel, BelmarX or listening WEX network.");
                (void)userid_known(f[4]);
            } else {
                printf("\nsubrecord does not have normal/wex structure.");
                // Up to its first ',': a password is never shown.
                printf("\nsubrecord is ->%s", line.substr(0, line.find(',')).c_str());
            }
        }
    }
    VysFreeRouteCopy(&rf);
    fflush(stdout);
}

} // namespace

void users_command(const std::string &Word)
{
    // Word "7" is a user changing a password in the user's own record.
    const bool own = Word == "7";
    if (own) {
        // The scrambler's setting and the file are root's.
        TbRaise();
        scr_params p;
        (void)ScrGetParams(&p);
    }
    int rc = load_file(users_path);
    // Lowered before rc is tested, so a failed load does not return with the privilege still
    // raised.
    if (own) TbLower();
    if (rc != 0) return;
    IndexUsers();
    // A new id can be the first in the file and the check can run on an empty one; the other words
    // need a record to work on.
    if (Word != "1" && Word != "6" && sys_record.empty()) {
        printf("\nno user id's in USERS-FILE.\n");
        return;
    }
    if (Word == "1") users_new_id();
    else if (Word == "2") users_list_del_id(false);
    else if (Word == "3") users_add_subrecord();
    else if (Word == "4") users_del_subrecord();
    else if (Word == "5") users_list_del_id(true);
    else if (Word == "6") users_verify_file();
    else if (Word == "7") users_change_password(false);
    else users_change_password(true);   // the administrator word
    fflush(stdout);
}
