// A stand-in for the address query and connect-back services, for tests.
//
// It answers "GET /get_addr" with the requester's address and port in one of
// several shapes (some of them broken on purpose) and "GET /tcpconn" with a
// chosen status, then connects back to the requester's address at http_port
// from a chosen source address. Every request and every connect-back is kept
// as one record line, with the verdict on its request token, so a test can
// assert what the program sent.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SStandinOptions {
    std::vector<std::string> listen;  // "ADDR" (port 80), "ADDR:PORT" or "[V6]:PORT"
    // Answer to /get_addr: ok {"ip":..,"port":P}; big P + 65536; shifted P + 1;
    // noip {"port":P}; garbage bytes without a port; silent never answers;
    // close closes at once.
    std::string addrMode = "ok";
    int connStatus = 200;  // status of /tcpconn; 0 closes without answering
    bool connectBack = true;
    std::string connectFrom4;  // source address of the connect-back (IPv4 peers)
    std::string connectFrom6;  // ... (IPv6 peers); empty: the kernel's choice
    std::string connectTo;     // connect back to this address; empty: the requester's
    bool junk = false;         // send junk bytes on the connect-back connection
    std::string key;           // signing key the tokens are checked with
    std::string logFile;       // record lines are appended here too (when set)
    // keep the connect-back open until the program has closed it (the program closes first)
    bool holdConnectBack = false;
    // answer a /tcpconn that asks for the outcome ("outcome=1") with this one
    // ({"outcome":"NAME","ms":0}), whatever happens; empty: a plain body, as a
    // service that knows nothing of it
    std::string report;
};

class CStandinService {
public:
    explicit CStandinService(const SStandinOptions& options);
    ~CStandinService();

    // Binds every listen address; false (with the reason on stderr) on failure.
    bool Open();
    // Serves until Stop (in a thread of its own) ...
    bool Start();
    void Stop();
    // ... or on the calling thread until the process ends.
    void Serve();

    std::vector<std::string> Records();

private:
    struct SClient {
        int fd = -1;
        std::string peer;
        int peerPort = 0;
        std::string data;
        bool done = false;  // answered (or silent): only waits for the peer to close
    };

    void Loop();
    void Accept(int listenFd);
    void Receive(SClient& client);
    void Handle(SClient& client, const std::string& target);
    void AnswerAddr(SClient& client, const std::string& query);
    void AnswerConn(SClient& client, const std::string& query);
    void ConnectBack(const std::string& peer, int port);
    std::string TokenVerdict(const std::string& token, const std::string& path) const;
    void Record(const std::string& line);

    SStandinOptions m_options;
    std::vector<int> m_listenFds;
    std::vector<SClient> m_clients;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_records;
};
