// The session-connect message: encoder and decoder side by side.
#include "vys_sconnect.h"

#include <cstring>

#include "vys_codes.h"

namespace {

// Either mark ends a text wherever it stands, so the decoder accepts a "last" mark in the middle
// and still reads on for the next text.
bool IsMark(uint8_t B) { return B == VYS_SC_MARK_NEXT || B == VYS_SC_MARK_LAST; }

// The search stops at the terminator or at 50 bytes, so a full field without a terminator is not
// overrun.
template <size_t N> bool HasMark(const char (&Field)[N])
{
    static_assert(N == VYS_SC_TEXT + 1);
    size_t n = strnlen(Field, N - 1);
    for (size_t i = 0; i < n; ++i)
        if (IsMark(static_cast<uint8_t>(Field[i]))) return true;
    return false;
}

// An empty field still writes its mark, because the decoder finds fields by counting marks.
template <size_t N> int PutText(msg_out *O, const char (&Field)[N], uint8_t Mark)
{
    if (OutPutBytes(O, Field, strnlen(Field, N - 1)) != VYS_WIRE_OK) return VYS_WIRE_SHORT;
    return OutPutN8(O, Mark);
}

// Texts of the message data, read from the cursor on.
struct text_cur {
    // Valid to read only while Remaining is above zero; the two always move together.
    const uint8_t *Pos;
    int Remaining;
};

// One text up to its end mark, which stays under the cursor. A text of more
// than 50 bytes, or one that runs past the data, is refused unless it is the
// message's last: that one is cut at 50 and may end with the data.
int GetText(char (&Out)[VYS_SC_TEXT + 1], text_cur *Cur, bool Last)
{
    int n = 0;
    for (;;) {
        // Tested before a byte is stored, so the terminator lands at Out[50] at most. Fifty bytes
        // followed by a mark are accepted; with a 51st text byte instead, only the last text
        // passes, cut short.
        if (Cur->Remaining <= 0 || n == VYS_SC_TEXT) {
            Out[n] = '\0';
            if (Cur->Remaining > 0 && IsMark(*Cur->Pos)) return VYS_OK;
            return Last ? VYS_OK : VYS_EBADMSG;
        }
        if (IsMark(*Cur->Pos)) {
            Out[n] = '\0';
            return VYS_OK;
        }
        Out[n++] = static_cast<char>(*Cur->Pos);
        ++Cur->Pos;
        --Cur->Remaining;
    }
}

// The text at the cursor, then over its end mark unless it is the last.
int Take(char (&Out)[VYS_SC_TEXT + 1], text_cur *Cur, bool Last)
{
    int rc = GetText(Out, Cur, Last);
    if (rc == VYS_OK && !Last && Cur->Remaining > 0) {
        ++Cur->Pos;
        --Cur->Remaining;
    }
    return rc;
}

} // namespace

// A mark inside a text would split it in two on decoding and shift the fields after it. The first
// field group at fault decides the code returned.
int VysScCheckTexts(const vys_sconnect *S)
{
    if (HasMark(S->System)) return VYS_ENOTFOUND;
    if (HasMark(S->Userid) || HasMark(S->Account)) return VYS_EUSERID;
    if (HasMark(S->ServerName)) return VYS_ESERVERNAME;
    if (HasMark(S->ClientId) || HasMark(S->Lineid)) return VYS_EBADVALUE;
    return VYS_OK;
}

// On failure *Length stays 0, though Buf may already hold part of the data.
int VysScEncode(const vys_sconnect *S, uint8_t *Buf, int Room, int *Length)
{
    *Length = 0;
    int rc = VysScCheckTexts(S);
    if (rc != VYS_OK) return rc;
    if (S->Protocol > 1) return VYS_EREVISION;
    // Must precede the subtraction below, where a negative result would become a huge size_t.
    if (Room < VYS_HDR_LEN) return VYS_EBADVALUE;
    const bool one = S->Protocol == 1;
    msg_out o = OutInit(Buf + VYS_HDR_LEN, static_cast<size_t>(Room - VYS_HDR_LEN));
    // Level goes in the high four bits and class in the low four: level 1 with class 3 gives 0x13.
    // Results are ORed together, so one failed write is enough to make bad nonzero.
    int bad = OutPutN8(&o, static_cast<uint8_t>((one ? 0x10 : 0x00) + S->Class)) |
              OutPutN8(&o, static_cast<uint8_t>(S->Flags)) | OutPutN8(&o, static_cast<uint8_t>(S->Timeout)) |
              PutText(&o, S->System, VYS_SC_MARK_NEXT);
    // Field order depends on the level and must match VysScDecodeTexts. Level 0 does not send
    // Userid.
    if (one)
        bad |= PutText(&o, S->Userid, VYS_SC_MARK_NEXT) | PutText(&o, S->Lineid, VYS_SC_MARK_NEXT) |
               PutText(&o, S->Account, VYS_SC_MARK_NEXT) | PutText(&o, S->ServerName, VYS_SC_MARK_NEXT) |
               PutText(&o, S->ClientId, VYS_SC_MARK_LAST);
    else
        bad |= PutText(&o, S->Account, VYS_SC_MARK_NEXT) | PutText(&o, S->ServerName, VYS_SC_MARK_NEXT) |
               PutText(&o, S->ClientId, VYS_SC_MARK_NEXT) | PutText(&o, S->Lineid, VYS_SC_MARK_NEXT);
    if (bad) return VYS_EBADVALUE;
    const int data = static_cast<int>(o.pos - (Buf + VYS_HDR_LEN));
    // Written last because the data length is known only now. Level 0 sends a zero reference.
    VysPutHdr(Buf, vys_hdr{VYS_CONNECT_REQUEST, one ? S->Reference : uint8_t{0}, 0, static_cast<uint32_t>(data)});
    *Length = VYS_HDR_LEN + data;
    return VYS_OK;
}

int VysScCheckHeader(const vys_hdr *Hdr)
{
    if (Hdr->Function != VYS_CONNECT_REQUEST || Hdr->QualLength != 0 || Hdr->DataLength > VYS_SC_DATA_MAX)
        return VYS_ENOTALLOWED;
    if (Hdr->DataLength < VYS_SC_LEAD) return VYS_EBADREPLY;
    return VYS_OK;
}

// Any Level other than 1 is read in the level 0 order. After a failure the later fields are not
// written, and bytes left after the last text are ignored.
int VysScDecodeTexts(const uint8_t *Texts, int Remaining, int Level, vys_sconnect *S)
{
    text_cur cur{Texts, Remaining};
    int rc = Take(S->System, &cur, false);
    if (Level == 1) {
        if (rc == VYS_OK) rc = Take(S->Userid, &cur, false);
        if (rc == VYS_OK) rc = Take(S->Lineid, &cur, false);
        if (rc == VYS_OK) rc = Take(S->Account, &cur, false);
        if (rc == VYS_OK) rc = Take(S->ServerName, &cur, false);
        if (rc == VYS_OK) rc = Take(S->ClientId, &cur, true);
        return rc;
    }
    S->Userid[0] = '\0';
    if (rc == VYS_OK) rc = Take(S->Account, &cur, false);
    if (rc == VYS_OK) rc = Take(S->ServerName, &cur, false);
    if (rc == VYS_OK) rc = Take(S->ClientId, &cur, false);
    if (rc == VYS_OK) rc = Take(S->Lineid, &cur, true);
    return rc;
}

// Clearing S first leaves texts not reached by a failed decode empty.
int VysScDecode(const uint8_t *Data, int DataLength, unsigned char Reference, vys_sconnect *S)
{
    memset(S, 0, sizeof *S);
    if (DataLength < VYS_SC_LEAD) return VYS_EBADREPLY;
    S->Reference = Reference;
    S->Protocol = static_cast<unsigned char>(Data[0] >> 4);
    S->Class = static_cast<unsigned char>(Data[0] & 0x0F);
    S->Flags = Data[1];
    S->Timeout = Data[2];
    if (S->Protocol > 1) return VYS_EREVISION;
    return VysScDecodeTexts(Data + VYS_SC_LEAD, DataLength - VYS_SC_LEAD, S->Protocol, S);
}

// Splits at the first comma only: "ann,x,y" gives user length 3 and the rest "x,y". The flag tells
// "ann," from "ann", which both have an empty second part.
vys_userpw VysSplitUserPw(const char *Text)
{
    if (Text == nullptr) return vys_userpw{0, "", false};
    const char *comma = strchr(Text, ',');
    if (comma == nullptr) return vys_userpw{strlen(Text), "", false};
    return vys_userpw{static_cast<size_t>(comma - Text), comma + 1, true};
}

int VysUserPart(const char *Text, char *Out, size_t OutSize)
{
    if (OutSize == 0) return -1;
    vys_userpw u = VysSplitUserPw(Text);
    // The terminator needs a byte too: "ann,x" fits an OutSize of 4 but fails with 3. A long name
    // is refused, not cut.
    if (u.UserLength >= OutSize) {
        Out[0] = '\0';
        return -1;
    }
    // Text may be null when the length is 0, and memcpy must not be given a null pointer.
    if (u.UserLength) memcpy(Out, Text, u.UserLength);
    Out[u.UserLength] = '\0';
    return static_cast<int>(u.UserLength);
}
