// Reading the answers of the port-mapping SOAP actions by plain text search.
#include "upnp/soap_answer.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/bounded_number.h"
#include "base/log.h"

// The start of the value of the first element name in text: just behind the
// ">" of its opening tag, which may carry attributes. Null when there is none;
// emptyElement is set when that first element is written "<name/>".
static const char* ValueStart(const char* text, const std::string& name, bool& emptyElement) {
    // Reset first, so a caller never sees a flag left over from an earlier call when nothing is
    // found.
    emptyElement = false;
    std::string open = "<" + name;
    // Each hit is checked and the search resumes one character later, so a longer name such as
    // "<NameX" is skipped while a later "<Name>" is still found.
    for (const char* at = strstr(text, open.c_str()); at != nullptr; at = strstr(at + 1, open.c_str())) {
        const char* after = at + open.size();
        if (*after == '>') {
            return after + 1;
        }
        // In a real tag only a blank, a line break or "/" can follow the name. For example,
        // searching "Port" in "<PortMap>" lands here and moves on to the next hit.
        if (*after != ' ' && *after != '\t' && *after != '\r' && *after != '\n' && *after != '/') {
            continue;  // another element whose name begins with this one
        }
        const char* end = strchr(after, '>');
        if (end == nullptr) {
            return nullptr;
        }
        // In "<name a='1'/>" the character before ">" is "/", so the element has no value.
        emptyElement = end[-1] == '/';
        return end + 1;
    }
    return nullptr;
}

std::string ExtractTagValue(const char* text, const char* name) {
    if (text == nullptr || name == nullptr) {
        return std::string();
    }
    bool emptyElement = false;
    const char* start = ValueStart(text, name, emptyElement);
    if (start == nullptr || emptyElement) {
        return std::string();
    }
    // The closing tag is searched from start on, so an earlier "</name>" cannot end the value.
    std::string close = std::string("</") + name + ">";
    const char* end = strstr(start, close.c_str());
    // A value longer than 254 characters is rejected whole, not cut short.
    if (end == nullptr || end - start > 254) {
        return std::string();
    }
    return std::string(start, static_cast<size_t>(end - start));
}

int UpnpErrorCode(const char* response) {
    // A success answer is never searched for errorCode.
    if (response == nullptr || strstr(response, "200 OK") != nullptr) {
        return 0;
    }
    std::string code = ExtractTagValue(response, "errorCode");
    long long value = BoundedStrtoll(code.c_str(), code.c_str() + code.size(), 10, nullptr);
    // A code outside 1..99999 is reported as 0, the same as no code.
    return value > 0 && value < 100000 ? static_cast<int>(value) : 0;
}

int ScanGenericEntryAnswer(const char* response, SPortMappingItem& item) {
    if (response == nullptr || strstr(response, "200 OK") == nullptr) {
        return 0;
    }
    // A missing or non-numeric port gives 0 from atoi. A larger number wraps in the cast, so 65537
    // becomes 1.
    item.externalPort = static_cast<uint16_t>(atoi(ExtractTagValue(response, "NewExternalPort").c_str()));
    item.protocol = ExtractTagValue(response, "NewProtocol");
    item.description = ExtractTagValue(response, "NewPortMappingDescription");
    return 1;
}

bool ScanExternalIpAnswer(const char* response, uint32_t& externalIp) {
    if (response == nullptr || strstr(response, "200 OK") == nullptr) {
        return false;
    }
    // Only the first closing tag is used.
    const char* close = strstr(response, "</NewExternalIPAddress>");
    if (close == nullptr) {
        return false;
    }
    // the value is at most 15 characters: look back 16 for the end of the opening tag
    ptrdiff_t offset = close - response;
    // The bound on offset keeps the backward search from reading before response.
    for (ptrdiff_t back = 1; back <= 16 && back <= offset; ++back) {
        if (close[-back] == '>') {
            char value[16];
            memset(value, 0, sizeof(value));
            memcpy(value, close - back + 1, static_cast<size_t>(back - 1));
            externalIp = inet_addr(value);
            return true;
        }
    }
    return false;
}

int JudgePortMappingAnswer(const char* response, const char* localIp, const std::string& version,
                           uint16_t externalPort) {
    if (response == nullptr || localIp == nullptr || strstr(response, "200 OK") == nullptr) {
        return 1;
    }
    std::string client = ExtractTagValue(response, "NewInternalClient");
    std::string description = ExtractTagValue(response, "NewPortMappingDescription");
    // Without both a client and a description nothing can be judged, and the result is the same as
    // for a failed answer.
    if (client.empty() || description.empty()) {
        return 1;
    }
    bool ours = client == localIp;
    // The description is checked before the client, so the two listed descriptions give 7
    // whichever client holds the mapping.
    if (description != version) {
        if (description == "qpnet" || description == "qptest") {
            _OUTPUT(LOG_TRACE, "%s(1) %d desc from %s to %s", "CheckPortMapping", externalPort,
                    description.c_str(), version.c_str());
            return 7;
        }
        if (!ours) {
            _OUTPUT(LOG_TRACE, "%s %d has been used by %s", "CheckPortMapping", externalPort, client.c_str());
            return 4;
        }
        _OUTPUT(LOG_TRACE, "%s %d desc from %s to %s", "CheckPortMapping", externalPort, description.c_str(),
                version.c_str());
        return 8;
    }
    // With a matching description the result is 5 for this host's address and 6 for any other
    // client.
    if (!ours) {
        _OUTPUT(LOG_TRACE, "%s %d desc match but ip %s != %s", "CheckPortMapping", externalPort, localIp,
                client.c_str());
        return 6;
    }
    return 5;
}
