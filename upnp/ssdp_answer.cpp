// Reading one SSDP answer datagram. Only an answer whose LOCATION names the
// device that sent it is taken, so that no device can send the client to a
// third host.
#include "upnp/ssdp_answer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/address.h"

// The value of the header that begins with "\r\n" + name (name includes the
// colon, matched without regard to letter case) into out (255 bytes): one blank
// after the colon is skipped, the value ends before the next CR LF, which must
// exist, and has at most 254 characters.
static bool HeaderValue(const char* text, const char* name, char* out) {
    const char* found = strcasestr(text, name);
    if (found == nullptr) {
        return false;
    }
    const char* value = found + strlen(name);
    if (*value == ' ') {
        ++value;
    }
    const char* end = strstr(value, "\r\n");
    if (end == nullptr || end - value > 254) {
        return false;
    }
    size_t length = static_cast<size_t>(end - value);
    memcpy(out, value, length);
    out[length] = '\0';
    return true;
}

// Splits the LOCATION value: its first 7 characters (the scheme prefix) are
// skipped; the host ends at the first ":" or "/". After a ":" comes the port and
// the path starts at the next "/"; without a port the path starts where the host
// ends and the port is 80.
static bool SplitLocation(SSsdpAnswer& answer) {
    const char* location = answer.location;
    if (strlen(location) <= 7) {
        return false;
    }
    const char* host = location + 7;
    size_t hostLength = strcspn(host, ":/");
    if (hostLength == 0 || hostLength > 15 || host[hostLength] == '\0') {
        return false;
    }
    const char* path = nullptr;
    if (host[hostLength] == ':') {
        path = strchr(host + hostLength + 1, '/');
        if (path == nullptr) {
            return false;
        }
        answer.port = static_cast<uint16_t>(atoi(host + hostLength + 1));
    } else {
        path = host + hostLength;
        answer.port = 80;
    }
    memcpy(answer.host, host, hostLength);
    answer.host[hostLength] = '\0';
    snprintf(answer.path, sizeof(answer.path), "%s", path);
    return true;
}

bool ParseSsdpAnswer(const char* datagram, uint32_t senderIp, SSsdpAnswer& answer) {
    memset(&answer, 0, sizeof(answer));
    if (datagram == nullptr || strstr(datagram, "200 OK") == nullptr) {
        return false;
    }
    if (strstr(datagram, "urn:schemas-upnp-org:service:WANIPConnection:1") == nullptr &&
        strstr(datagram, "urn:schemas-upnp-org:service:WANPPPConnection:1") == nullptr) {
        return false;
    }
    if (!HeaderValue(datagram, "\r\nLOCATION:", answer.location) || !SplitLocation(answer)) {
        return false;
    }
    if (IpInt2Str(static_cast<int>(senderIp)) != answer.host) {
        return false;
    }
    return HeaderValue(datagram, "\r\nST:", answer.st);
}
