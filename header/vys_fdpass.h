// Descriptor passing over AF_UNIX datagram sockets bound at rendezvous names
// under /dev/vys/sock. The receiver takes a descriptor only from a sender of
// the uid it expects (hubd: root); the sender checks the name before sending.
#pragma once

#include <cstddef>
#include <sys/types.h>

extern int SocFd;   // receiver's rendezvous socket, -1 when none
extern int ThisIsHubd;

enum { VYS_FDRECV_TIMEOUT = 60 };   // seconds a receiver waits for the descriptor

// "%s-%d", with a leading 0 below 10. Name must hold the base and 12 more bytes.
void VysBldDevName(char *Name, const char *Base, int Number);

// Prefix of the rendezvous names: "/dev/vys/sock/so", with the instance added
// (".N") when JXINSTANCE names one other than 0.
const char *VysRendezvousPrefix();

// Receiver: binds Device (11096 socket, 11097 bind).
int LstnForFdInSock(const char *Device);
// Receiver: waits for the descriptor from a root sender; closes SocFd and removes its name.
// 11103 receive failed or timed out, 11129 no descriptor or a sender of another uid.
int FdRecv(int *Fd);
int FdRecvFrom(int *Fd, uid_t Sender, int TimeoutSeconds);
// Receiver gives up: closes SocFd and removes the name it bound.
void FdRecvAbandon();

// One datagram of Length bytes from the datagram socket Sock to the socket
// named Path, with Fd (unless -1) in SCM_RIGHTS; Flags as sendmsg's (with
// MSG_NOSIGNAL). sendmsg's result (-1 with errno; ENAMETOOLONG for a name
// that does not fit).
ssize_t VysSendWithFd(int Sock, const char *Path, const void *Data, size_t Length, int Fd, int Flags);

// Sender: sends Fd to the name derived from it, then removes the name (11096, 11102).
int SendFdInSock(int Fd);
// Sender with the owner check: the name must be a socket (not a link) owned by Owner.
int SendFdInSockTo(int Fd, uid_t Owner);
// The same to the rendezvous name Path (one that VysPickRendezvous chose).
int SendFdInSockAt(int Fd, const char *Path, uid_t Owner);
// A rendezvous name for the descriptor number Number that no entry of the
// directory holds yet: the prefix's (Device = VysRendezvousPrefix(), Path =
// Device-NN) when it is free, else one with an unforeseeable suffix
// (Device = prefix-r<random>). A taken name (a planted socket, link or
// anything else) is logged once. Device is what the receiver is told, Path
// the whole name. 0, 11097 when no free name was found, 11074 too long.
int VysPickRendezvous(int Number, char *Device, size_t DeviceSize, char *Path, size_t PathSize);
// The same where the receiver is told a number (the name is the prefix's,
// Prefix-NN): Preferred when its name is free, else an unforeseeable
// positive number, into *Number with the whole name. 0, 11097, 11074.
int VysPickRendezvousNumber(int Preferred, int *Number, char *Path, size_t PathSize);
// The name a sender in this process derives for Fd.
void VysFdRendezvousName(char *Name, int Fd);
// Checks that Path is a socket, not a symbolic link, owned by Owner: 0 or 11102.
int VysCheckRendezvous(const char *Path, uid_t Owner);
// Removes every entry of this instance (the prefix and a dash) from the
// rendezvous directory, of any kind, following nothing (hubd's start).
void VysCleanRendezvous();
