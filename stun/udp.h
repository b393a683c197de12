// IPv4 UDP transport of the STUN classifier. Addresses and ports cross this
// interface in host byte order; failures are returned as plain values and
// described on standard error.
#pragma once

const int INVALID_SOCKET = -1;
const int SOCKET_ERROR = -1;

// A UDP socket bound to port (0: any) on interfaceIp (0 or 127.0.0.1: all local
// addresses), made by QpSocket so it follows the configured interface. No
// address reuse: a port in use fails. INVALID_SOCKET on failure (the socket is
// closed); a foreign interfaceIp fails without a message.
int openPort(unsigned short port, unsigned int interfaceIp, bool verbose);

// Receives one datagram (blocking). *len holds the capacity on entry and the
// result of recvfrom on return. True when a datagram of at least 1 byte and at
// most capacity - 2 bytes arrived; it is then followed by a zero byte and its
// sender is stored. False on a receive error, an empty datagram (sender not
// stored) or a datagram too large for the buffer (sender stored, no zero byte).
bool getMessage(int fd, char* buf, int* len, unsigned int* srcIp, unsigned short* srcPort, bool verbose);

// Sends len bytes to dstIp:dstPort; true when all of them went out.
bool sendMessage(int fd, char* buf, int len, unsigned int dstIp, unsigned short dstPort, bool verbose);

int closesocket(int fd);
int getErrno();
