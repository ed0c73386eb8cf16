// Result codes. 0 is success; a code's thousands are its module.
// Library codes (module 11) have texts in /etc/ERRMSG-FILE.
#pragma once

enum : int {
    VYS_OK = 0,
    VYS_NODATA = 13,            // non-blocking receive found nothing

    VYS_EBADHANDLE = 11001,     // bad session handle
    VYS_EROUTEOPEN = 11011,     // route file cannot be opened or read
    VYS_ENOTFOUND = 11013,      // name not found
    VYS_ENOLINEID = 11017,      // line id not known, or no terminal path
    VYS_EBADVALUE = 11018,      // malformed entry, type out of range
    VYS_ETIMEOUT = 11020,       // time-out, or no matching waiting client
    VYS_ENOMEM = 11022,         // out of memory
    VYS_EROUTESTAT = 11024,     // route file status cannot be read
    VYS_ENOHUBD = 11030,        // hubd's queue does not exist
    VYS_EMSGGET = 11031,
    VYS_EMSGSND = 11032,
    VYS_EMSGRCV = 11033,
    VYS_EMSGRMV = 11034,
    VYS_EINCLUDEDEPTH = 11036,  // more than 6 nested includes
    VYS_EIPCTYPE = 11039,       // hubd answered with another type
    VYS_ECLOEXEC = 11054,       // close-on-exec or ioctl failed
    VYS_EHUBDQ = 11056,         // HUBDQ is 0 or not a number
    VYS_ENOALTHOST = 11057,
    VYS_EERRFILE = 11058,
    VYS_EERRSEEK = 11059,
    VYS_EERRREAD = 11060,
    VYS_EERRRANGE = 11061,
    VYS_ELOCK = 11069,
    VYS_ETOOLONG = 11074,       // name too long, or entry of the wrong kind
    VYS_EINTR = 11075,          // call interrupted, InterruptAction 2
    VYS_EBADACTION = 11076,     // bad InterruptAction
    VYS_EBEXROUTE = 11079,
    VYS_ELINEIDBUF = 11080,
    VYS_ELINEIDLONG = 11081,
    VYS_ENOQUANLINEID = 11082,
    VYS_EIPCVERSION = 11083,
    VYS_ENOGROUP = 11084,
    VYS_EEMPTYLINEID = 11085,
    VYS_ENOTSUPPORTED = 11086,  // provider not supported
    VYS_ERELAY = 11087,         // incoming system is only a destination
    VYS_EDBPATHBUF = 11088,
    VYS_EROUTECOPY = 11089,
    VYS_ECUDLONG = 11092,
    VYS_ENOHEARTBEAT = 11095,
    VYS_EFDSOCKET = 11096,      // descriptor passing: socket failed
    VYS_EFDBIND = 11097,        // descriptor passing: bind failed
    VYS_EPEERGONE = 11100,      // the peer has disconnected
    VYS_EFDSEND = 11102,        // descriptor could not be sent, or the name not removed
    VYS_EFDRECV = 11103,        // descriptor receive failed
    VYS_EFDNONE = 11129,        // datagram carried no descriptor
};
