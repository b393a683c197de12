// One request to a PCP or NAT-PMP server and the wait for its answer. The
// request is sent again while the server stays silent, the wait doubling each
// time as both protocols ask, until a whole-exchange limit. IPv4 addresses in
// network byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// Judges one datagram that came from the server: an EMapVerdict.
typedef int (*MapAnswerJudge)(const uint8_t* data, size_t length, void* context);

struct SMapExchange {
    const char* name = "";  // first word of the log lines
    const uint8_t* request = nullptr;
    size_t length = 0;
    int firstWaitMs = 250;  // wait after the first send; doubles after each resend
    int limitMs = 500;      // the exchange ends after this without a settling answer
};

// The exchange of one request of length bytes (a builder's result: 0 or
// negative gives an empty request), named for the log.
SMapExchange MakeMapExchange(const char* name, const uint8_t* request, int length, int firstWaitMs,
                             int limitMs);

// A UDP socket (QpSocket) connected to the server, so that only its datagrams
// and its port-unreachable errors reach us; localIp receives the source
// address the kernel chose for it. -1 on failure (logged).
int OpenMapSocket(uint32_t serverIp, uint16_t serverPort, uint32_t& localIp);

// Runs one exchange on fd (from OpenMapSocket). Every datagram from serverIp
// and serverPort goes to judge; others, and answers judged NOT_OURS, are
// dropped and the wait goes on. Returns the first other verdict,
// MAP_ANSWER_REFUSED as soon as the server's host reports that nothing listens
// at the port, or MAP_ANSWER_NONE when the limit passed or the socket failed.
int RunMapExchange(int fd, uint32_t serverIp, uint16_t serverPort, const SMapExchange& exchange,
                   MapAnswerJudge judge, void* context);
