/*
 * Keeps one prepared delete datagram for a port mapping so that a signal handler can send it with
 * plain socket calls. StoreMappingDelete builds the bytes, destination and interface name outside
 * the handler, and SendMappingDeleteInHandler only reads them. Both share g_storedDelete, gated by
 * g_storedDeleteReady. The writer clears that flag before touching the data and sets it only once
 * the data is complete, and signal fences keep those steps in order.
 */
#include "pcp/delete_in_handler.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "base/detect_state.h"
#include "pcp/port_unmap.h"

namespace {

// Filled outside the handler; ready says the rest is complete.
struct SStoredDelete {
    uint8_t datagram[PCP_MAP_SIZE];
    size_t length;
    sockaddr_in to;
    char device[IFNAMSIZ + 1];
};

SStoredDelete g_storedDelete;
volatile sig_atomic_t g_storedDeleteReady = 0;

}  // namespace

void StoreMappingDelete(const SPortMapping& mapping) {
    g_storedDeleteReady = 0;
    // the handler must not see the datagram half written
    std::atomic_signal_fence(std::memory_order_seq_cst);
    int length = BuildDeleteRequest(mapping, g_storedDelete.datagram, sizeof(g_storedDelete.datagram));
    // A build that yields no bytes leaves the flag at 0, so the handler then sends nothing rather
    // than an older datagram.
    if (length <= 0) {
        return;
    }
    g_storedDelete.length = static_cast<size_t>(length);
    memset(&g_storedDelete.to, 0, sizeof(g_storedDelete.to));
    g_storedDelete.to.sin_family = AF_INET;
    g_storedDelete.to.sin_port = htons(mapping.gatewayPort);
    g_storedDelete.to.sin_addr.s_addr = mapping.gatewayIp;
    memset(g_storedDelete.device, 0, sizeof(g_storedDelete.device));
    // The array is one byte longer than IFNAMSIZ and zeroed first, so the name stays terminated
    // even when strncpy cuts it.
    strncpy(g_storedDelete.device, g_specialNetcard.c_str(), IFNAMSIZ);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_storedDeleteReady = 1;
}

void SendMappingDeleteInHandler() {
    if (!g_storedDeleteReady) {
        return;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        return;
    }
    size_t deviceLength = strlen(g_storedDelete.device);
    if (deviceLength > 0) {
        // The length counts the terminating zero; a failed bind is ignored and the datagram still
        // goes out on the default route.
        int bound = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, g_storedDelete.device,
                               static_cast<socklen_t>(deviceLength + 1));
        (void)bound;
    }
    ssize_t sent = sendto(fd, g_storedDelete.datagram, g_storedDelete.length, 0,
                          reinterpret_cast<const sockaddr*>(&g_storedDelete.to), sizeof(g_storedDelete.to));
    (void)sent;
    close(fd);
}
