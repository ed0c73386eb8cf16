// A cursor over a short vector of pieces for calls that may move fewer bytes
// than asked (sendmsg, recvmsg, writev): a copy of the caller's vector that
// moves past what each call moved. Empty pieces are left out.
#pragma once

#include <cstddef>
#include <sys/uio.h>

enum { VYS_IOV_MAX = 8 };

struct vys_iov {
    iovec v[VYS_IOV_MAX];
    int at = 0, count = 0;
    size_t left = 0, total = 0;

    // False for more than VYS_IOV_MAX pieces or a piece without a buffer.
    bool Take(const iovec *Pieces, int Count)
    {
        if (Count < 0 || Count > VYS_IOV_MAX) return false;
        for (int i = 0; i < Count; i++) {
            if (Pieces[i].iov_len == 0) continue;
            if (Pieces[i].iov_base == nullptr) return false;
            v[count++] = Pieces[i];
            left += Pieces[i].iov_len;
        }
        total = left;
        return true;
    }
    // N bytes of what is left were moved.
    void Advance(size_t N)
    {
        left -= N;
        while (at < count && N >= v[at].iov_len) N -= v[at++].iov_len;
        if (N > 0) {
            v[at].iov_base = static_cast<char *>(v[at].iov_base) + N;
            v[at].iov_len -= N;
        }
    }
    // The pieces still to go.
    iovec *Rest() { return v + at; }
    int RestCount() const { return count - at; }
    size_t Done() const { return total - left; }
};
