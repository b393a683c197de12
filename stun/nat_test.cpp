#include "stun/nat_test.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/base_time.h"
#include "base/random_number.h"
#include "stun/host_address.h"
#include "stun/mapped_address.h"
#include "stun/nat_answer.h"
#include "stun/nat_schedule.h"
#include "stun/stun_log.h"
#include "stun/udp.h"

namespace {

const int STUN_BUFFER_SIZE = 2048;
const int SEND_PAUSE_MS = 10;

// State of one run.
struct SNatRun {
    int fd1;
    int fd2;
    int basePort;
    bool verbose;
    SStunAnswerSources sources;  // server, test I(2) and test I(3) destinations
    SStunSentIds sent;
    bool heard1;  // an answer to test I arrived, counted or not
    bool answered1;
    bool answered2;
    bool answered3;
    bool answered1Again;
    bool answered1OtherPort;
    bool answeredHairpin;
    bool otherIpKnown;    // test I's answer named a usable other server IP
    bool otherPortKnown;  // ... and a usable other server port
    bool mappingSame;
    bool mappingSameOtherPort;
    StunAddress4 mapped;
    StunAddress4 mappedAgain;  // what test I(2)'s answer reported
    bool portsOpenReported;    // g_stunPortsOpenedHook was called
    int cycle;
    pollfd fds[2];                      // both sockets, waiting for input
    int64_t lastSent[STUN_TEST_KINDS];  // GetTickCount() of each test's latest request
    int sends[STUN_TEST_KINDS];         // requests sent per test
    int rttMs;                          // shortest round trip seen (see ReadAnswer); -1 before any
    bool* preservePort;
    bool* hairpin;
    StunAddress4* source;
};

// Closes whichever of the two sockets is open, telling the packet filter's
// hook first when it was told that they opened.
void CloseRun(SNatRun& run) {
    if (run.portsOpenReported && g_stunPortsClosingHook != nullptr) {
        g_stunPortsClosingHook(static_cast<unsigned short>(run.basePort),
                               static_cast<unsigned short>(run.basePort + 1));
    }
    run.portsOpenReported = false;
    if (run.fd1 != INVALID_SOCKET) {
        closesocket(run.fd1);
    }
    if (run.fd2 != INVALID_SOCKET) {
        closesocket(run.fd2);
    }
}

// stunSendTest without its pause.
void SendRequest(int fd, StunAddress4& dest, const StunAtrString& username, const StunAtrString& password,
                 int testNum, bool verbose, UInt128* sentId) {
    bool changeIp = (testNum == StunTest2);
    bool changePort = (testNum == StunTest3);
    StunMessage req;
    stunBuildReqSimple(&req, username, changePort, changeIp, static_cast<unsigned int>(testNum));
    if (sentId != nullptr) {
        *sentId = req.transactionId;
    }
    char buf[STUN_BUFFER_SIZE];
    unsigned int len = stunEncodeMessage(req, buf, sizeof(buf), password, verbose);
    sendMessage(fd, buf, static_cast<int>(len), dest.ip, dest.port, verbose);
}

void SendTest(SNatRun& run, int fd, StunAddress4& dest, int testNum) {
    StunAtrString empty;
    memset(&empty, 0, sizeof(empty));
    UInt128 id;
    memset(&id, 0, sizeof(id));
    SendRequest(fd, dest, empty, empty, testNum, run.verbose, &id);
    stunRememberSent(run.sent, testNum, id);
    int slot = stunTestSlot(testNum);
    run.lastSent[slot] = GetTickCount();
    ++run.sends[slot];
}

// Test I(2) has a destination: test I's answer named the server's other IP.
bool AgainSendable(const SNatRun& run) {
    return run.otherIpKnown && run.sources.changedDest.port != 0;
}

// The hairpin request has a destination: test I's answer named a mapped address.
bool HairpinSendable(const SNatRun& run) {
    return run.mapped.ip != 0 && run.mapped.port != 0;
}

// The hairpin request goes to our own NAT, which may answer each try with an
// ICMP error that it rate-limits per destination (Linux: six at once, then one
// a second), the budget the route probe needs to see the NAT as a hop: it
// keeps the schedule's pace and goes out again only 300 ms after its last try.
bool HairpinPaced(const SNatRun& run) {
    int slot = stunTestSlot(StunTestHairpin);
    bool (*held)() = g_stunHairpinHeldHook;
    if (held != nullptr && held()) {
        return false;
    }
    return run.sends[slot] == 0 || GetTickCount() - run.lastSent[slot] >= STUN_CYCLE_WAIT_MS;
}

// Test I(3) is asked for: test I(2) saw another mapping than test I, and test
// I's answer named the server's other IP and other port.
bool OtherPortSendable(const SNatRun& run) {
    return run.otherPortKnown && run.answered1Again && !run.mappingSame;
}

bool Answered(const SNatRun& run, int testNum) {
    switch (testNum) {
        case StunTest1:
            return run.answered1;
        case StunTest2:
            return run.answered2;
        case StunTest3:
            return run.answered3;
        case StunTest1Again:
            return run.answered1Again;
        case StunTestHairpin:
            return run.answeredHairpin;
        case StunTest1OtherPort:
            return run.answered1OtherPort;
        default:
            return false;
    }
}

// One request of a cycle: the test, the socket it leaves from, its destination.
struct SDueTest {
    int testNum;
    int fd;
    StunAddress4* dest;
};

// The requests a cycle sends, in their order; returns how many.
int DueTests(SNatRun& run, SDueTest (&due)[STUN_TEST_KINDS]) {
    int n = 0;
    if (!run.answered1) {
        due[n++] = {StunTest1, run.fd1, &run.sources.server};
    }
    if (run.answered1 && !run.answered1Again && AgainSendable(run)) {
        due[n++] = {StunTest1Again, run.fd1, &run.sources.changedDest};
    }
    if (!run.answered2) {
        due[n++] = {StunTest2, run.fd2, &run.sources.server};
    }
    if (!run.answered3) {
        due[n++] = {StunTest3, run.fd2, &run.sources.server};
    }
    if (run.answered1 && !run.answeredHairpin && HairpinSendable(run) && HairpinPaced(run)) {
        due[n++] = {StunTestHairpin, run.fd1, &run.mapped};
    }
    if (!run.answered1OtherPort && OtherPortSendable(run)) {
        due[n++] = {StunTest1OtherPort, run.fd1, &run.sources.otherDest};
    }
    return n;
}

// Test I and test I(2) answers count only with a mapped address in them: an
// answer that does not say where our request came from proves nothing.
bool HasMapped(const StunMessage& msg, int testNum, StunAddress4& mapped) {
    if (stunUsableMappedAddress(msg, mapped)) {
        return true;
    }
    stunLog("answer to test %d carries no usable mapped address: not counted", testNum);
    return false;
}

void OnAnswer(SNatRun& run, int testNum, const StunMessage& msg) {
    StunAddress4 mapped = {0, 0};
    switch (testNum) {
        case StunTest1:
            run.heard1 = true;
            if (!run.answered1) {
                if (!HasMapped(msg, testNum, mapped)) {
                    return;
                }
                run.mapped = mapped;
                run.otherIpKnown =
                    stunUsableChangedIp(msg, run.sources.server.ip, run.sources.changedDest.ip);
                run.sources.otherDest.ip = run.sources.changedDest.ip;
                run.otherPortKnown = run.otherIpKnown && stunUsableChangedPort(msg, run.sources.server.port,
                                                                               run.sources.otherDest.port);
                if (run.preservePort != nullptr) {
                    *run.preservePort = (run.mapped.port == run.basePort);
                }
                if (run.source != nullptr) {
                    *run.source = run.mapped;
                }
                run.cycle = 0;
            }
            run.answered1 = true;
            break;
        case StunTest2:
            run.answered2 = true;
            break;
        case StunTest3:
            run.answered3 = true;
            break;
        case StunTest1Again:
            if (!run.answered1Again) {
                if (!HasMapped(msg, testNum, mapped)) {
                    return;
                }
                run.mappingSame = (mapped.ip == run.mapped.ip && mapped.port == run.mapped.port);
                run.mappedAgain = mapped;
            }
            run.answered1Again = true;
            break;
        case StunTest1OtherPort:
            if (!run.answered1OtherPort) {
                if (!HasMapped(msg, testNum, mapped)) {
                    return;
                }
                run.mappingSameOtherPort =
                    (mapped.ip == run.mappedAgain.ip && mapped.port == run.mappedAgain.port);
            }
            run.answered1OtherPort = true;
            break;
        case StunTestHairpin:
            if (run.hairpin != nullptr) {
                *run.hairpin = true;
            }
            run.answeredHairpin = true;
            break;
        default:
            break;
    }
}

// Reads one datagram from fd and acts on it when it answers one of our tests.
// A failed receive is skipped: its buffer holds nothing that was received whole.
void ReadAnswer(SNatRun& run, int fd) {
    char buf[STUN_BUFFER_SIZE];
    int len = sizeof(buf);
    unsigned int srcIp = 0;
    unsigned short srcPort = 0;
    if (!getMessage(fd, buf, &len, &srcIp, &srcPort, run.verbose)) {
        return;
    }
    StunMessage msg;
    // a malformed answer still counts by its header; what was not parsed reads as zero
    stunParseMessage(buf, static_cast<unsigned int>(len), msg, run.verbose);
    int testNum = stunMatchAnswer(run.sent, run.sources, msg.transactionId, srcIp, srcPort);
    if (testNum == 0) {
        return;
    }
    // The round trip of a request sent once (an answer to a repeated one may
    // answer any of its tries: Karn's rule); the shortest is the path's own,
    // without the queues and the scheduling delays of a busy host.
    int slot = stunTestSlot(testNum);
    if (run.sends[slot] == 1) {
        int64_t rtt = GetTickCount() - run.lastSent[slot];
        if (run.rttMs < 0 || rtt < run.rttMs) {
            run.rttMs = static_cast<int>(rtt < STUN_TEST_LIMIT_MS ? rtt : STUN_TEST_LIMIT_MS);
        }
    }
    OnAnswer(run, testNum, msg);
}

// Reads one datagram from each socket that has one.
void ReadReady(SNatRun& run) {
    for (const pollfd& p : run.fds) {
        if ((p.revents & (POLLIN | POLLERR)) != 0) {
            ReadAnswer(run, p.fd);
        }
    }
}

// Waits for input on both sockets for at most waitMs: the result of poll (0:
// the time passed), with "Error ... in select" written when it failed.
int WaitInput(SNatRun& run, int waitMs) {
    int ready = poll(run.fds, 2, waitMs);
    if (ready < 0) {
        int e = getErrno();
        stunLog("Error %d %s in select", e, strerror(e));
    }
    return ready;
}

// The pause after a request: the answers that arrive meanwhile are read at
// once, so that their round trip is measured as it is. False when poll failed.
bool Pause(SNatRun& run) {
    int64_t end = GetTickCount() + SEND_PAUSE_MS;
    for (int64_t left = SEND_PAUSE_MS; left > 0; left = end - GetTickCount()) {
        int ready = WaitInput(run, static_cast<int>(left));
        if (ready < 0) {
            return false;
        }
        if (ready > 0) {
            ReadReady(run);
        }
    }
    return true;
}

// Sends the cycle's requests, each followed by its pause; a request whose
// answer arrived during an earlier pause of the cycle is not sent again.
// False when poll failed.
bool SendDueTests(SNatRun& run) {
    SDueTest due[STUN_TEST_KINDS];
    int n = DueTests(run, due);
    for (int i = 0; i < n; ++i) {
        if (Answered(run, due[i].testNum)) {
            continue;
        }
        SendTest(run, due[i].fd, *due[i].dest, due[i].testNum);
        if (!Pause(run)) {
            return false;
        }
    }
    return true;
}

// Every request this run can still send has been answered: nothing that may
// come later can change the verdict.
bool AllAnswered(const SNatRun& run) {
    bool again = run.answered1Again || !AgainSendable(run);
    bool hairpin = run.answeredHairpin || !HairpinSendable(run);
    bool otherPort = run.answered1OtherPort || !OtherPortSendable(run);
    return run.answered1 && run.answered2 && run.answered3 && again && hairpin && otherPort;
}

void InitRun(SNatRun& run, StunAddress4& server, bool verbose, int port) {
    memset(&run, 0, sizeof(run));
    run.fd1 = INVALID_SOCKET;
    run.fd2 = INVALID_SOCKET;
    run.basePort = port;
    run.verbose = verbose;
    run.sources.server = server;
    run.sources.changedDest = server;
    run.sources.otherDest = server;
    stunClearSentIds(run.sent);
    run.mappingSame = true;
    run.rttMs = -1;
}

// What the run found, for the caller's answers record.
void FillAnswers(const SNatRun& run, SNatAnswers& answers) {
    memset(&answers, 0, sizeof(answers));
    answers.test1 = run.answered1;
    answers.test2 = run.answered2;
    answers.test3 = run.answered3;
    answers.behindNat = !stunIsHostAddress(run.mapped.ip);
    answers.mappingSame = run.mappingSame;
    answers.otherIpKnown = run.otherIpKnown;
    answers.test1Heard = run.heard1;
    answers.test1Again = run.answered1Again;
    answers.test1OtherPort = run.answered1OtherPort;
    answers.mappingSameOtherPort = run.mappingSameOtherPort;
    answers.portPreserved = run.answered1 && run.mapped.port == run.basePort;
    answers.hairpin = run.answeredHairpin;
}

// Ends the run: fills the caller's answers (when given), closes the sockets
// and returns result.
int EndRun(SNatRun& run, SNatAnswers* answers, int result) {
    if (answers != nullptr) {
        FillAnswers(run, *answers);
    }
    CloseRun(run);
    return result;
}

}  // namespace

void (*g_stunPortsOpenedHook)(unsigned short firstPort, unsigned short secondPort) = nullptr;
void (*g_stunPortsClosingHook)(unsigned short firstPort, unsigned short secondPort) = nullptr;
bool (*g_stunHairpinHeldHook)() = nullptr;

int stunRand() {
    return TimeSeededRandom();
}

int randomPort() {
    return stunRand() % 64500 + 1024;
}

void stunBuildReqSimple(StunMessage* msg, const StunAtrString& username, bool changePort, bool changeIp,
                        unsigned int id) {
    memset(msg, 0, sizeof(*msg));
    msg->messageType = BindRequestMsg;
    for (int i = 0; i < 16; i += 4) {
        unsigned int r = static_cast<unsigned int>(stunRand());
        msg->transactionId.bytes[i + 0] = static_cast<unsigned char>(r & 0xFF);
        msg->transactionId.bytes[i + 1] = static_cast<unsigned char>((r >> 8) & 0xFF);
        msg->transactionId.bytes[i + 2] = static_cast<unsigned char>((r >> 16) & 0xFF);
        msg->transactionId.bytes[i + 3] = static_cast<unsigned char>((r >> 24) & 0xFF);
    }
    if (id != 0) {
        msg->transactionId.bytes[0] = static_cast<unsigned char>(id & 0xFF);
    }
    msg->hasChangeRequest = true;
    msg->changeRequest.flags = (changeIp ? ChangeIpFlag : 0) | (changePort ? ChangePortFlag : 0);
    if (username.length > 0) {
        msg->hasUsername = true;
        msg->username = username;
    }
}

void stunSendTest(int fd, StunAddress4& dest, const StunAtrString& username, const StunAtrString& password,
                  int testNum, bool verbose, UInt128* sentId) {
    SendRequest(fd, dest, username, password, testNum, verbose, sentId);
    usleep(SEND_PAUSE_MS * 1000);
}

int stunNatType(StunAddress4& server, bool verbose, bool* preservePort, bool* hairpin, int port,
                StunAddress4* source, SNatAnswers* answers) {
    if (hairpin != nullptr) {
        *hairpin = false;
    }
    if (port == 0) {
        port = randomPort();
    }
    unsigned int interfaceIp = (source != nullptr) ? source->ip : 0;

    SNatRun run;
    InitRun(run, server, verbose, port);
    run.preservePort = preservePort;
    run.hairpin = hairpin;
    run.source = source;
    run.fd1 = openPort(static_cast<unsigned short>(port), interfaceIp, verbose);
    run.fd2 = openPort(static_cast<unsigned short>(port + 1), interfaceIp, verbose);
    if (run.fd1 == INVALID_SOCKET || run.fd2 == INVALID_SOCKET) {
        stunLog("Some problem opening port/interface to send on");
        return EndRun(run, answers, NatTestFailed);
    }
    if (g_stunPortsOpenedHook != nullptr) {
        g_stunPortsOpenedHook(static_cast<unsigned short>(port), static_cast<unsigned short>(port + 1));
    }
    run.portsOpenReported = true;

    run.fds[0].fd = run.fd1;
    run.fds[0].events = POLLIN;
    run.fds[1].fd = run.fd2;
    run.fds[1].events = POLLIN;
    int64_t start = GetTickCount();

    while (run.cycle < STUN_TEST_CYCLES && !AllAnswered(run)) {
        if (GetTickCount() - start > STUN_TEST_LIMIT_MS) {
            return EndRun(run, answers, NatTestFailed);
        }
        int ready = WaitInput(run, stunCycleWaitMs(run.cycle, run.rttMs));
        if (ready < 0) {
            return EndRun(run, answers, NatTestFailed);
        }
        if (ready > 0) {
            ReadReady(run);
            continue;
        }
        ++run.cycle;
        if (!SendDueTests(run)) {
            return EndRun(run, answers, NatTestFailed);
        }
    }

    SNatAnswers found;
    FillAnswers(run, found);
    return EndRun(run, answers, stunDecideNatType(found));
}
