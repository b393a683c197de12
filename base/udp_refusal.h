// "Nothing listens there": a host that gets a UDP datagram for a port where no
// socket listens answers with ICMP "port unreachable". A connected socket sees
// that as ECONNREFUSED; an unconnected one sees it only when asked to
// (IP_RECVERR), as a report on its error queue that names the destination the
// datagram went to and the host that sent the ICMP message. IPv4 addresses in
// network byte order, ports in host order.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// A destination whose host said that nothing listens at the port.
struct SUdpRefusal {
    uint32_t ip = 0;
    uint16_t port = 0;
};

// Asks the kernel to queue the ICMP errors of fd's datagrams on its error
// queue (IP_RECVERR). false when it cannot; fd then reports nothing.
bool ReportRefusals(int fd);

// Takes the reports waiting on fd's error queue (at most 64 a call), without
// waiting. A "port unreachable" sent by the destination host itself goes into
// refusals; any other report (an error from a router on the way, a local
// error) is dropped, since it proves nothing about the destination's port.
// Returns the number of reports taken. Once the queue is empty the socket's
// pending error is clear.
int TakeRefusals(int fd, std::vector<SUdpRefusal>& refusals);

// sendto for a socket that reports refusals: a report that is already waiting
// makes the kernel fail the next send with its error, sending nothing. That
// report is then taken into refusals and the datagram sent again, once.
// Result and errno as sendto.
ssize_t SendToReporting(int fd, const void* data, size_t length, const sockaddr_in& to,
                        std::vector<SUdpRefusal>& refusals);
