#include "server/refusal_log.h"

#include <cstdio>
#include <cstring>

#include "server/server_log.h"

namespace {

struct SReason {
    unsigned m_status;
    const char* m_text;
};

const SReason g_reasons[REFUSED_KINDS] = {
    {429, "rate limit"},
    {405, "method not allowed"},
    {413, "request body"},
    {404, "not found"},
    {403, "malformed token"},
    {403, "expired token"},
    {403, "token too far in the future"},
    {403, "wrong digest"},
    {400, "bad request"},
    {400, "bad http_port"},
    {403, "private requester"},
    {429, "connect-backs at their limit"},
    {429, "connect-back rate used up"},
    {429, "connect-backs to the network at their limit"},
    {429, "connect-back ports of the source used up"},
    {503, "stopping"},
    {0, "connections over the network's limit"},
    {0, "connections cut (request not whole in time)"},
    {0, "library reports"},
};

// Longest library text kept: enough to recognise it, never a whole page.
const size_t LIBRARY_TEXT_CHARS = 100;

}  // namespace

unsigned RefusalStatus(int reason) {
    return reason >= 0 && reason < REFUSED_KINDS ? g_reasons[reason].m_status : 0;
}

const char* RefusalText(int reason) {
    return reason >= 0 && reason < REFUSED_KINDS ? g_reasons[reason].m_text : "unknown";
}

void CRefusalLog::Count(int reason, const SPeerAddress* peer) {
    if (reason < 0 || reason >= REFUSED_KINDS) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts[reason];
    if (peer != nullptr) {
        snprintf(m_last[reason], sizeof(m_last[reason]), "%s", peer->m_text);
    }
}

void CRefusalLog::CountLibrary(const char* text) {
    std::string kept;
    // one line, printable, cut before any markup
    for (size_t i = 0; text != nullptr && text[i] != '\0' && kept.size() < LIBRARY_TEXT_CHARS; ++i) {
        const char c = text[i];
        if (c == '<') {
            break;
        }
        kept.push_back((c >= 0x20 && c < 0x7f) ? c : ' ');
    }
    while (!kept.empty() && kept.back() == ' ') {
        kept.pop_back();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts[REFUSED_LIBRARY];
    m_lastLibrary = kept;
}

std::string CRefusalLog::TakeLine(unsigned intervalSeconds) {
    std::string line;
    std::lock_guard<std::mutex> lock(m_mutex);
    char part[256];
    for (int reason = 0; reason < REFUSED_KINDS; ++reason) {
        if (m_counts[reason] == 0) {
            continue;
        }
        const SReason& r = g_reasons[reason];
        char code[16] = "";
        if (r.m_status != 0) {
            snprintf(code, sizeof(code), "%u ", r.m_status);
        }
        if (reason == REFUSED_LIBRARY) {
            snprintf(part, sizeof(part), "%s%s %llu (last: %s)", code, r.m_text,
                     static_cast<unsigned long long>(m_counts[reason]), m_lastLibrary.c_str());
        } else if (m_last[reason][0] != '\0') {
            snprintf(part, sizeof(part), "%s%s %llu (last %s)", code, r.m_text,
                     static_cast<unsigned long long>(m_counts[reason]), m_last[reason]);
        } else {
            snprintf(part, sizeof(part), "%s%s %llu", code, r.m_text,
                     static_cast<unsigned long long>(m_counts[reason]));
        }
        line += line.empty() ? "" : ", ";
        line += part;
        m_counts[reason] = 0;
        m_last[reason][0] = '\0';
    }
    if (line.empty()) {
        return line;
    }
    if (intervalSeconds == 0) {
        return "refused so far: " + line;
    }
    return "refused in the last " + std::to_string(intervalSeconds) + " s: " + line;
}

void CRefusalLog::Flush(unsigned intervalSeconds) {
    std::string line = TakeLine(intervalSeconds);
    if (!line.empty()) {
        ServerLog("%s", line.c_str());
    }
}
