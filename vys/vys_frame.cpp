// Incremental message reader over a transport row.
#include "vys_frame.h"

#include "vys_codes.h"

namespace {

// Reads until Buf holds Want bytes. 0 when it does; 11006 when a
// non-blocking read has no more; else the failure.
int Fill(vys_frame *F, uint8_t *Buf, int Want, conn_blk *Cb, int Mode)
{
    VYS_RECFUN rx = Mode == VYS_FRAME_WAIT ? Cb->Tp->RecWait : Cb->Tp->Receive;
    // Have outlives the call, so a non-blocking read that ran dry resumes where it stopped,
    // provided the caller passes the same Buf.
    while (F->Have < Want) {
        const int ask = Want - F->Have;
        int n = ask;
        int flags = 0;
        int rc = rx(Cb->FileDesc, Buf + F->Have, &n, &flags, &Cb->DiscInfo);
        if (rc == VYS_NODATA) return VYS_ENOMSG;
        if (rc != VYS_OK) return rc;
        if (n < 0 || n > ask) return VYS_ERECEIVE;
        // Zero bytes without an error is a failure for a waiting read, but just nothing yet for a
        // polling one.
        if (n == 0) return Mode == VYS_FRAME_WAIT ? VYS_ERECEIVE : VYS_ENOMSG;
        F->Flags = flags;
        F->Have += n;
    }
    return VYS_OK;
}

} // namespace

int VysFrameRead(vys_frame *F, uint8_t *Buf, int Room, conn_blk *Cb, int Mode, VYS_FRAME_CHECK Check, void *Ctx)
{
    if (Room < VYS_HDR_LEN) return VYS_EANSWERLONG;
    if (F->Have < VYS_HDR_LEN) {
        int rc = Fill(F, Buf, VYS_HDR_LEN, Cb, Mode);
        if (rc != VYS_OK) return rc;
        if (Check != nullptr) {
            // Runs in the call that completes the header, before any body byte is asked for.
            const vys_hdr h = VysGetHdr(Buf);
            rc = Check(&h, Ctx);
            if (rc != VYS_OK) return rc;
        }
    }
    const vys_hdr h = VysGetHdr(Buf);
    // Summed as unsigned long long, so 32-bit lengths cannot wrap past the Room test. With both
    // lengths 0, whole is VYS_HDR_LEN and the last Fill reads nothing.
    const unsigned long long whole = static_cast<unsigned long long>(VYS_HDR_LEN) + h.QualLength + h.DataLength;
    if (whole > static_cast<unsigned long long>(Room)) return VYS_EANSWERLONG;
    return Fill(F, Buf, static_cast<int>(whole), Cb, Mode);
}
