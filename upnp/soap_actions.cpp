// The five port-mapping SOAP actions on a gateway's WAN connection service.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/address.h"
#include "base/base_time.h"
#include "base/command.h"
#include "base/log.h"
#include "upnp/soap_answer.h"
#include "upnp/upnp.h"

// The SOAP 1.1 envelope around one action and its argument lines.
static std::string BuildEnvelope(const char* action, const char* serviceType, const std::string& arguments,
                                 bool xmlDeclaration) {
    std::string envelope;
    if (xmlDeclaration) {
        // Every action but GetExternalIPAddress is sent with this declaration line; ReadAction
        // decides which.
        envelope += "<?xml version=\"1.0\"?>\r\n";
    }
    envelope +=
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n";
    envelope += "<s:Body>\r\n";
    // The action element sits in the service type's namespace, e.g. "<u:AddPortMapping
    // xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">".
    envelope += std::string("<u:") + action + " xmlns:u=\"" + serviceType + "\">\r\n";
    envelope += arguments;
    envelope += std::string("</u:") + action + ">\r\n";
    envelope += "</s:Body>\r\n";
    envelope += "</s:Envelope>\r\n\r\n";
    return envelope;
}

// The whole request into request (UPNP_SOAP_SIZE bytes); false when it does not fit.
static bool BuildRequest(char* request, const char* action, const char* host, uint16_t port,
                         const char* serviceType, const char* controlUrl, const std::string& envelope) {
    memset(request, 0, UPNP_SOAP_SIZE);
    // Content-Length is the envelope's own size, trailing blank line included, so it matches
    // exactly the body appended by the final %s; SOAPACTION joins service type and action with
    // '#'.
    int n = snprintf(request, UPNP_SOAP_SIZE,
                     "POST %s HTTP/1.1\r\nHOST: %s:%d\r\nContent-Length: %d\r\nCONTENT-TYPE: "
                     "text/xml;charset=\"utf-8\"\r\nSOAPACTION: \"%s#%s\"\r\n\r\n%s",
                     controlUrl, host, port, static_cast<int>(envelope.size()), serviceType, action,
                     envelope.c_str());
    // snprintf reports the length it would have written, so n at or above UPNP_SOAP_SIZE means the
    // request was cut and must not be sent.
    return n > 0 && n < UPNP_SOAP_SIZE;
}

static bool ValidTarget(const char* host, const char* serviceType, const char* controlUrl) {
    return host != nullptr && serviceType != nullptr && controlUrl != nullptr;
}

// "<NewRemoteHost></NewRemoteHost>", the external port and the protocol.
static std::string PortArguments(uint16_t externalPort, const char* protocol) {
    // The remote host is always sent empty; the same three arguments open the add, delete and
    // lookup requests.
    return std::string("<NewRemoteHost></NewRemoteHost>\r\n") + "<NewExternalPort>" + Int2Str(externalPort) +
           "</NewExternalPort>\r\n" + "<NewProtocol>" + protocol + "</NewProtocol>\r\n";
}

// Sends an adding or deleting request; 0 when the gateway answered "200 OK".
// errorCode (when not null) gets the UPnP error code of a failed answer (0: none).
static int ChangeMapping(CUpnp& upnp, const char* action, const char* logName, const char* host,
                         uint16_t port, const char* serviceType, const char* controlUrl,
                         const std::string& arguments, int* errorCode = nullptr) {
    // Cleared first, so a request that cannot be built or gets no answer leaves 0.
    if (errorCode != nullptr) {
        *errorCode = 0;
    }
    char request[UPNP_SOAP_SIZE];
    if (!BuildRequest(request, action, host, port, serviceType, controlUrl,
                      BuildEnvelope(action, serviceType, arguments, true))) {
        // A request too long for the buffer is not sent and counts as a failure.
        return 1;
    }
    _OUTPUT(LOG_TRACE, "%s send = %s", logName, request);
    char response[UPNP_RESPONSE_SIZE];
    memset(response, 0, sizeof(response));
    int n = upnp.SimpleHttp(inet_addr(host), port, request, response, sizeof(response));
    _OUTPUT(LOG_TRACE, "%s recv = %s", logName, response);
    // Success is "200 OK" anywhere in the received text, not only in the status line.
    if (n > 0 && strstr(response, "200 OK") != nullptr) {
        return 0;
    }
    // The error code is read only when bytes came back; HandleAnswer compares it with
    // UPNP_ERROR_ONLY_PERMANENT_LEASES to retry with lease 0.
    if (errorCode != nullptr && n > 0) {
        *errorCode = UpnpErrorCode(response);
    }
    return 1;
}

int CUpnp::AddPortMapping(const char* host, const char* protocol, const char* serviceType, uint16_t port,
                          const char* controlUrl, int leaseSeconds, int* errorCode) {
    if (errorCode != nullptr) {
        *errorCode = 0;
    }
    if (!ValidTarget(host, serviceType, controlUrl) || protocol == nullptr) {
        return 1;
    }
    // The description tags the mapping with its add time: m_version "qptest_1.0.30" at time
    // 1700000000 gives "qptest_1.0.30_1700000000", and SweepStaleMappings deletes such an entry
    // once the number after its last '_' is more than 59 seconds old.
    std::string description =
        m_version + "_" + Int2Str(static_cast<int64_t>(static_cast<uint32_t>(GetUnixTime(false))));
    // Maps m_externalPort on the gateway to m_internalPort on m_localIp; a leaseSeconds of 0 asks
    // for a permanent mapping.
    std::string arguments = PortArguments(m_externalPort, protocol) + "<NewInternalPort>" +
                            Int2Str(m_internalPort) + "</NewInternalPort>\r\n" + "<NewInternalClient>" +
                            IpInt2Str(static_cast<int>(m_localIp)) + "</NewInternalClient>\r\n" +
                            "<NewEnabled>1</NewEnabled>\r\n" + "<NewPortMappingDescription>" + description +
                            "</NewPortMappingDescription>\r\n" + "<NewLeaseDuration>" +
                            Int2Str(leaseSeconds) + "</NewLeaseDuration>\r\n";
    return ChangeMapping(*this, "AddPortMapping", "AddPortMapping", host, port, serviceType, controlUrl,
                         arguments, errorCode);
}

int CUpnp::DelPortMapping(const char* host, const char* protocol, const char* serviceType, uint16_t port,
                          const char* controlUrl, uint16_t externalPort) {
    if (!ValidTarget(host, serviceType, controlUrl) || protocol == nullptr) {
        return 1;
    }
    // An externalPort of 0 means this run's own port; the sweep passes each stale entry's own port
    // instead.
    uint16_t target = externalPort != 0 ? externalPort : m_externalPort;
    return ChangeMapping(*this, "DeletePortMapping", "DelPortMapping", host, port, serviceType, controlUrl,
                         PortArguments(target, protocol));
}

// Sends a reading request; the bytes received (0 or less: nothing, not logged).
static int ReadAction(CUpnp& upnp, const char* action, const char* logName, const char* host, uint16_t port,
                      const char* serviceType, const char* controlUrl, const std::string& arguments,
                      char* response) {
    char request[UPNP_SOAP_SIZE];
    // GetExternalIPAddress goes out without the XML declaration and is logged without "=", unlike
    // the other reads.
    bool external = strcmp(action, "GetExternalIPAddress") == 0;
    if (!BuildRequest(request, action, host, port, serviceType, controlUrl,
                      BuildEnvelope(action, serviceType, arguments, !external))) {
        return 0;
    }
    if (external) {
        _OUTPUT(LOG_TRACE, "%s send %s", logName, request);
    } else {
        _OUTPUT(LOG_TRACE, "%s send = %s", logName, request);
    }
    // Callers pass buffers of UPNP_RESPONSE_SIZE bytes; clearing them means a failed exchange
    // leaves an empty string.
    memset(response, 0, UPNP_RESPONSE_SIZE);
    int n = upnp.SimpleHttp(inet_addr(host), port, request, response, UPNP_RESPONSE_SIZE);
    if (n > 0) {
        _OUTPUT(LOG_TRACE, "%s recv = %s", logName, response);
    }
    return n;
}

int CUpnp::GetGenericPortMappingEntry(const char* host, const char* serviceType, uint16_t port,
                                      const char* controlUrl, int index, SPortMappingItem& item) {
    // Reset first, so every failure path leaves an empty item.
    item.Reset();
    if (!ValidTarget(host, serviceType, controlUrl)) {
        return 0;
    }
    std::string arguments = "<NewPortMappingIndex>" + Int2Str(index) + "</NewPortMappingIndex>\r\n";
    char response[UPNP_RESPONSE_SIZE];
    if (ReadAction(*this, "GetGenericPortMappingEntry", "GetGenericPortMappingEntry", host, port, serviceType,
                   controlUrl, arguments, response) <= 0) {
        return 0;
    }
    // SweepStaleMappings goes on to the next index only while this gives 1; any other value ends
    // the sweep.
    return ScanGenericEntryAnswer(response, item);
}

int CUpnp::CheckPortMapping(const char* host, const char* protocol, const char* serviceType, uint16_t port,
                            const char* controlUrl) {
    if (!ValidTarget(host, serviceType, controlUrl) || protocol == nullptr) {
        // 1 is also what makes HandleAnswer skip the delete before adding, so invalid arguments or
        // a silent gateway lead straight to AddPortMapping.
        return 1;
    }
    char response[UPNP_RESPONSE_SIZE];
    if (ReadAction(*this, "GetSpecificPortMappingEntry", "CheckPortMapping", host, port, serviceType,
                   controlUrl, PortArguments(m_externalPort, protocol), response) <= 0) {
        return 1;
    }
    // The answer is judged against this client's address, m_version and m_externalPort;
    // HandleAnswer gives 4 and 5 their own outcome.
    return JudgePortMappingAnswer(response, IpInt2Str(static_cast<int>(m_localIp)).c_str(), m_version,
                                  m_externalPort);
}

bool CUpnp::GetExternalIpAddress(const char* host, uint16_t port, const char* serviceType,
                                 const char* controlUrl, uint32_t& externalIp) {
    if (!ValidTarget(host, serviceType, controlUrl)) {
        return false;
    }
    char response[UPNP_RESPONSE_SIZE];
    if (ReadAction(*this, "GetExternalIPAddress", "GetExternalIpAddress", host, port, serviceType, controlUrl,
                   std::string(), response) <= 0) {
        return false;
    }
    // HandleAnswer zeroes externalIp before this call, so when there is no answer it stays 0.
    return ScanExternalIpAnswer(response, externalIp);
}
