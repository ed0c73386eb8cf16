// Result codes. 0 is success; a code's thousands are its module.
// Library codes (module 11) have texts in /etc/ERRMSG-FILE, record-file
// client codes (module 2) in /etc/RFCERRMSG-FILE, record-file list codes
// (module 5) in /etc/RLCERRMSG-FILE.
#pragma once

enum : int {
    VYS_OK = 0,
    VYS_NODATA = 13,            // non-blocking receive found nothing

    // Library codes 11001..11159 (module 11).
    VYS_ECODEBASE = 11000,      // module base; 11000 itself has no record
    VYS_ECODELAST = 11159,      // last library code

    // Session handles and message framing
    VYS_EBADHANDLE = 11001,     // bad session handle
    VYS_EHOPLIMIT = 11002,      // hop count exhausted; Kvl session file update failed
    VYS_EQUALLONG = 11003,      // qualifier longer than 255
    VYS_ESHORTLONG = 11004,     // short (expedited) message longer than 16 bytes
    VYS_EMOREDATA = 11005,      // data longer than the room; rest on the next receive
    VYS_ENOMSG = 11006,         // no message waiting (non-waiting receive)
    VYS_EEXPEDITED = 11007,     // message complete; came as expedited data
    VYS_EQUALCUT = 11008,       // message complete; qualifier was cut
    VYS_EQUALCUTMORE = 11009,   // qualifier cut and data waiting
    VYS_EQUALCUTEXP = 11010,    // qualifier cut and message came as expedited data

    // Route file, names and values
    VYS_EROUTEOPEN = 11011,     // route file cannot be opened or read
    VYS_EBADADDR = 11012,       // malformed address text or bad hex pair
    VYS_ENOTFOUND = 11013,      // name not found
    VYS_EUSERID = 11014,        // bad user id or account, or no passwd entry
    VYS_EUSERCHECK = 11015,     // user check failed (password or rhosts)
    VYS_ESERVERNAME = 11016,    // bad or missing server name, bad reject text
    VYS_ENOLINEID = 11017,      // line id not known, or no terminal path
    VYS_EBADVALUE = 11018,      // malformed entry, type out of range
    VYS_EFATAL = 11019,         // session unusable
    VYS_ETIMEOUT = 11020,       // time-out, or no matching waiting client
    VYS_ENOMEM = 11022,         // out of memory
    VYS_EWAIT = 11023,          // the wait failed
    VYS_EROUTESTAT = 11024,     // route file status cannot be read
    VYS_ENOPROCESS = 11025,     // no process could be created
    VYS_ESIGNAL = 11026,        // signal handling could not be set
    VYS_EDETACH = 11027,        // hubd could not detach from the terminal
    VYS_ERESOURCE = 11028,      // resource not available

    // Message queue to hubd
    VYS_ENOHUBD = 11030,        // hubd's queue does not exist
    VYS_EMSGGET = 11031,        // msgget failed
    VYS_EMSGSND = 11032,        // msgsnd failed
    VYS_EMSGRCV = 11033,        // msgrcv failed
    VYS_EMSGRMV = 11034,        // queue cannot be removed
    VYS_ECHARMODE = 11035,      // terminal session answered with a character-mode logon
    VYS_EINCLUDEDEPTH = 11036,  // more than 6 nested includes; answer longer than buffer
    VYS_EANSWERLONG = 11036,    // the same code: a message longer than the reader's buffer
    VYS_EBADACCEPT = 11037,     // answer is not a well-formed accept
    VYS_EFDSTAT = 11038,        // descriptor cannot be examined
    VYS_EIPCTYPE = 11039,       // hubd answered with another type

    // hubd's timers, servers and files
    VYS_ETIMERQ = 11043,        // timer request not queued
    VYS_EEXEC = 11044,          // exec of a server failed
    VYS_EEVENTLOG = 11046,      // event log cannot be created
    VYS_ETRACELOG = 11047,      // trace log cannot be created
    VYS_ESESSLOG = 11048,       // session log cannot be created
    VYS_ESERVERCLASS = 11049,   // server not available for this class
    VYS_ESERVERSTART = 11050,   // server cannot be started
    VYS_EBADMSG = 11051,        // malformed message or text
    VYS_EKILL = 11052,          // process cannot be signalled
    VYS_ESIGPOLL = 11053,       // SIGPOLL could not be set, held or released; poll failed
    VYS_ECLOEXEC = 11054,       // close-on-exec or ioctl failed
    VYS_ENORESOURCE = 11055,    // no resource free
    VYS_EHUBDQ = 11056,         // HUBDQ is 0 or not a number
    VYS_ENOALTHOST = 11057,     // no (further) operational alternative host

    // Error files
    VYS_EERRFILE = 11058,       // error file cannot be opened
    VYS_EERRSEEK = 11059,       // no record for the number
    VYS_EERRREAD = 11060,       // record cannot be read, or has no text field
    VYS_EERRRANGE = 11061,      // number out of range, or record without number

    // Peer refusals
    VYS_EREFUSED = 11062,       // connection refused by the peer
    VYS_EBADREPLY = 11063,      // unexpected reply
    VYS_ECONGESTION = 11064,    // peer overloaded
    VYS_ENOACCESS = 11065,      // access denied by the peer
    VYS_ENOTALLOWED = 11066,    // request not allowed
    VYS_ENOROUTE = 11067,       // no route to the destination
    VYS_EREVISION = 11068,      // unknown session-connect revision
    VYS_ELOCK = 11069,          // lock file cannot be taken or removed
    VYS_ENOENV = 11070,         // required environment variable missing
    VYS_ENOSERVICE = 11071,     // request not served; pipe failed
    VYS_EUSERSFILE = 11073,     // malformed users file
    VYS_ETOOLONG = 11074,       // name too long, or entry of the wrong kind
    VYS_EINTR = 11075,          // call interrupted, InterruptAction 2
    VYS_EBADACTION = 11076,     // bad InterruptAction
    VYS_ESERVERBUSY = 11077,    // server busy
    VYS_ESERVERREJ = 11078,     // rejected by the server
    VYS_EBEXROUTE = 11079,      // BEX route: caller connects the transport

    // Line ids and requests to hubd
    VYS_ELINEIDBUF = 11080,     // line id does not fit the caller's buffer
    VYS_ELINEIDLONG = 11081,    // line id too long
    VYS_ENOQUANLINEID = 11082,  // no QUANLINEID and no built line id wanted
    VYS_EIPCVERSION = 11083,    // message of another IPC version
    VYS_ENOGROUP = 11084,       // no session has the process group; QUANLINEID not set
    VYS_EEMPTYLINEID = 11085,   // empty line id
    VYS_ENOTSUPPORTED = 11086,  // provider not supported
    VYS_ERELAY = 11087,         // incoming system is only a destination
    VYS_EDBPATHBUF = 11088,     // database path longer than the caller's buffer
    VYS_EROUTECOPY = 11089,     // route copy number (or other index) out of range
    VYS_ECUDLONG = 11092,       // call user data too long
    VYS_ETERMSTATE = 11093,     // terminal control call does not fit the state
    VYS_ETERMALLOC = 11094,     // already allocated or denied; TLI record not freed
    VYS_ENOHEARTBEAT = 11095,   // heartbeat application not available

    // Transport
    VYS_EOPEN = 11096,          // endpoint open failed
    VYS_EBIND = 11097,          // bind failed
    VYS_EALLOC = 11098,         // transport record not allocated or freed
    VYS_ECONNECT = 11099,       // connect could not be sent
    VYS_EPEERGONE = 11100,      // the peer has disconnected
    VYS_ECLOSE = 11101,         // close failed
    VYS_ESEND = 11102,          // send failed
    VYS_ERECEIVE = 11103,       // receive failed
    VYS_ESNDDIS = 11104,        // disconnect send failed
    VYS_ERCVDIS = 11105,        // disconnect receive failed
    VYS_ESNDREL = 11106,        // orderly release send failed
    VYS_ERCVREL = 11107,        // orderly release receive failed
    VYS_ELISTEN = 11108,        // listen failed
    VYS_ECONNFAIL = 11109,      // connect neither confirmed nor refused; accept failed
    VYS_ENOCONNIND = 11110,     // nothing to accept
    VYS_ELOOK = 11111,          // event look-up failed
    VYS_ESYNC = 11112,          // endpoint sync failed
    VYS_ENOCONNWAIT = 11113,    // no connection waiting
    VYS_ECONNTMO = 11115,       // no connect confirmation in time
    VYS_EOPTMGMT = 11116,       // option management failed

    // Terminal servers and clients
    VYS_ETERMDESC = 11128,      // terminal description cannot be set up
    VYS_ENOFD = 11129,          // no descriptor received; unknown ZDX function
    VYS_ETYPEAHEAD = 11130,     // unknown type-ahead command
    VYS_EKEYBOARD = 11131,      // keyboard read failed or input ended
    VYS_EEXTMASK = 11133,       // bad extended terminator mask
    VYS_ETERMGET = 11134,       // terminal modes cannot be read
    VYS_ETERMRAW = 11135,       // terminal cannot be put into raw mode
    VYS_ETERMRESTORE = 11136,   // terminal modes cannot be restored
    VYS_ENETRECV = 11137,       // receiving from the network failed
    VYS_ENETSEND = 11139,       // sending to the network failed
    VYS_ESTDOUT = 11140,        // request cannot be written to standard output
    VYS_EPTYMASTER = 11144,     // pseudo-terminal master cannot be opened
    VYS_EFORK = 11145,          // fork failed
    VYS_EPTYSLAVE = 11146,      // pseudo-terminal slave cannot be opened
    VYS_ELOGINEXEC = 11147,     // login cannot be started
    VYS_EDISCONNECTED = 11150,  // the remote end has disconnected
    VYS_ESTDIN = 11152,         // read error on standard input
    VYS_EREADPENDING = 11154,   // field read while a read is outstanding
    VYS_ELONGREADPENDING = 11155, // long read while a read is outstanding
    VYS_EREADREASON = 11156,    // unknown read-data reason
    VYS_EPTYWRITE = 11157,      // write to the pseudo-terminal failed
    VYS_ECODEEND = 11160,       // first number past the library codes

    // Session-layer codes (module 14)
    VYSS_CONSUMED = 14001,      // message consumed by the layer
    VYSS_HANDLED = 14002,       // layer handled the message (becomes 14001)
    VYSS_ENOPCB = 14003,        // no process control block
    VYSS_ENOSCB = 14004,        // no circuit block for the handle
    VYSS_ENONOTIFY = 14005,     // notify requested on a circuit without notify
    VYSS_ENOMEM = 14006,        // no memory for a circuit block
    VYSS_ESCBEXISTS = 14007,    // circuit block exists already
    VYSS_EBADFUNC = 14009,      // peer answered with an unexpected function
    VYSS_EFLUSHING = 14010,     // a flush of this circuit is already under way
};

// Peer diagnostics 4096..4258: sent to another host in a refusal or as a
// reply Function; converted with VysSetError, never shown as such.
enum : int {
    VYS_DIAG_BASE = 4096,
    VYS_DIAG_LAST = 4258,
    VYS_DIAG_TIMEOUT = 4225,    // 11020
    VYS_DIAG_NOHUBD = 4226,     // 11030
    VYS_DIAG_NOTFOUND = 4230,   // 11013
    VYS_DIAG_PEERGONE = 4235,   // 11096..11112
    VYS_DIAG_INTR = 4310,       // 11075; no peer maps it back

    // Codes a record-file server sends in a reply Function
    RFP_NOTSERVED = 4097,       // request code not served
    RFP_NOMEM = 4099,           // out of memory
    RFP_EXISTS = 4100,          // file already exists
    RFP_ALREADYOPEN = 4101,     // a file is already open
    RFP_NOFILE = 4102,          // file not found or cannot be opened; no file open
    RFP_NOITEM = 4103,          // item not found; malformed partial qualifier
    RFP_BADREF = 4105,          // wrong file reference; no file open
    RFP_NOUPDATE = 4109,        // item exists and file not open for update
    RFP_NOLIST = 4110,          // no item list
    RFP_ENDOFLIST = 4111,       // end of the item list
    RFP_NOCREATE = 4112,        // no permission to create the file
    RFP_DENIED = 4116,          // access denied
    RFP_NOTBATCH = 4121,        // BATCH_WRITE outside batch mode
    RFP_ENDOFBATCH = 4124,      // end of batch or of a read-all stream
    RFP_OTHER = 4127,           // any other failure
    RFP_BEYONDEND = 4128,       // offset beyond the end of the item
};

// Record-file client codes (module 2), texts in /etc/RFCERRMSG-FILE.
enum : int {
    RFC_ECODEBASE = 2000,
    RFC_ENOSESSION = 2001,      // disconnect without a session
    RFC_ENOACCOUNT = 2002,      // account asked without a session
    RFC_ENOFILE = 2003,         // file not found or cannot be opened
    RFC_ENOITEM = 2004,         // item not found
    RFC_EMOREDATA = 2005,       // more data of the item is waiting
    RFC_ENOTWAITING = 2009,     // nothing is waiting
    RFC_ENOUPDATE = 2010,       // item exists, file not open for update
    RFC_EENDOFLIST = 2012,      // end of the item list (peer)
    RFC_EIDLONG = 2013,         // item id longer than the caller's buffer
    RFC_EDENIED = 2016,         // access denied or no permission
    RFC_ELOCKED = 2017,         // item or file locked
    RFC_EUNKNOWNSYS = 2021,     // system not known
    RFC_EBADSECTION = 2026,     // bad section
    RFC_EEXISTS = 2027,         // file already exists
    RFC_EFAILED = 2030,         // end of batch, or other failure
    RFC_ECONNECTED = 2032,      // a session of iox's own is already connected
    RFC_EBADDICT = 2033,        // bad dictionary
    RFC_EBADITEM = 2034,        // bad item
    RFC_EBADNAME = 2035,        // bad file name
    RFC_EBADMODE = 2036,        // bad open mode
    RFC_ENOMEM = 2037,          // peer out of memory
    RFC_EBADREQ = 2038,         // bad request
    RFC_EALREADYOPEN = 2045,    // a file is already open
    RFC_ENOTOPEN = 2046,        // file not open
    RFC_EBADREF = 2047,         // wrong file reference
    RFC_EBADLEN = 2048,         // bad length
    RFC_EBADSEL = 2049,         // bad selection
    RFC_ENOTBATCH = 2050,       // batch write outside batch mode
    RFC_ECODELAST = 2999,
};

// Record-file list codes (module 5), texts in /etc/RLCERRMSG-FILE.
enum : int {
    RLC_ECODEBASE = 5000,
    RLC_EENDOFLIST = 5003,      // end of the list
    RLC_ENOLIST = 5009,         // no item list
    RLC_EBADLIST = 5010,        // bad list
    RLC_ELISTLONG = 5011,       // list too long
    RLC_ENOMEM = 5012,          // no memory for a list handle
    RLC_ECODELAST = 5999,
};

// Local record-file layer codes. They share numbers with the peer
// diagnostics but mean other things; they never leave the host as such.
enum : int {
    DA_ENOITEM = 4097,          // no such item, not a regular file, cannot open
    DA_ECLOSE = 4098,           // closing the item failed
    DA_ENOUPDATE = 4099,        // not open for update
    DA_EWRITE = 4100,           // writing failed
    DA_ESTAT = 4101,            // examining an item or entry failed
    DA_ENOMEM = 4102,           // out of memory
    DA_EREAD = 4103,            // reading failed
    DA_ENOTOPEN = 4104,         // no record file open; directory cannot be opened
    DA_EMKDIR = 4105,           // directory cannot be made
    DA_ENOLIST = 4106,          // no item-id list
    DA_EREMOVE = 4108,          // removing the item failed
    DA_ERMDIR = 4109,           // removing the directory failed
    DA_ENOTITEMS = 4110,        // directory holds entries other than items
    DA_ENOPERM = 4111,          // no permission to make the directory
    DA_EEXISTS = 4112,          // the directory exists
    DA_EALREADYOPEN = 4113,     // a record file is already open
    DA_EEND = 4115,             // end of the list; offset beyond the end
    DA_EDENIED = 4116,          // access denied
};
